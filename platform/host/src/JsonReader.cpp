/*
 * Turns JSON text into values by recursive descent, in one forward pass. The methods share one
 * cursor, p_: a reading method starts at the first character of its construct and, on success,
 * leaves the cursor just after it. value() picks the method from that character, and objects and
 * arrays call value() again for their members. A false or null result ends the whole read, so the
 * cursor's place after a failure does not matter.
 */
#include "JsonReader.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "kest/Collections.h"
#include "kest/NSNumber.h"

namespace kest::json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Picks the shortest of the four UTF-8 forms, with six bits in each trailing byte. U+20AC lies
// between 0x800 and 0x10000, so it becomes E2 82 AC. The caller must not pass a surrogate, as that
// is not checked here.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at p (Unicode table 3-7), or 0. The ranges of the
// second byte are what exclude overlong forms, UTF-16 surrogates and code points above U+10FFFF.
std::size_t utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
    // Needs at least one byte at p, since the lead byte is read before any length check.
    const unsigned char lead = p[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) { length = 3; low = 0xA0; }
    else if (lead == 0xED) { length = 3; high = 0x9F; }
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) { length = 4; low = 0x90; }
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) { length = 4; high = 0x8F; }
    else return 0;
    // Comes before the later bytes are read, so a sequence cut off by the end of the text is not
    // read past it.
    if (static_cast<std::size_t>(end - p) < length) return 0;
    if (p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

class Reader {
public:
    Reader(std::string_view text, int maximumDepth) : p_(text.data()), end_(text.data() + text.size()), maximumDepth_(maximumDepth) {}

    // Exactly one value must fill the text: anything but whitespace after it makes the whole text
    // invalid.
    std::optional<Value> document(bool allowFragments) {
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        skipWhitespace();
        if (!allowFragments && (p_ == end_ || (*p_ != '{' && *p_ != '['))) return std::nullopt;
        Value result;
        if (!value(0, result)) return std::nullopt;
        skipWhitespace();
        if (p_ != end_) return std::nullopt;
        return result;
    }

private:
    void skipWhitespace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool consumeLiteral(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    // Each reader below stores what it read in out and says whether the text was valid; depth
    // counts the containers already open around the value.
    bool value(int depth, Value& out) {
        if (p_ == end_) return false;
        switch (*p_) {
            // The containers get the depth with themselves counted, so a limit of 1 accepts [1]
            // and refuses [[1]].
            case '{': return object(depth + 1, out);
            case '[': return array(depth + 1, out);
            case '"': {
                std::string text;
                if (!string(text)) return false;
                out = Value(std::move(text));
                return true;
            }
            // out is set before the word is checked, and a mismatch returns false so the caller
            // drops it. A longer word such as truex passes here and fails in the caller, which
            // finds the x where a separator or the end must be.
            case 't': out = Value(true); return consumeLiteral("true");
            case 'f': out = Value(false); return consumeLiteral("false");
            case 'n': out = Value(Null{}); return consumeLiteral("null");
            // Whatever is left must be a number; number() gives null for a character that cannot
            // start one.
            default: {
                NumberRef parsed = number();
                if (!parsed) return false;
                out = Value(std::move(parsed));
                return true;
            }
        }
    }

    bool object(int depth, Value& out) {
        // Tested before the members are read, which is what bounds the recursion between value()
        // and the containers.
        if (depth > maximumDepth_) return false;
        ++p_;  // '{'
        auto dictionary = std::make_shared<Dictionary>();
        skipWhitespace();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            out = Value(std::move(dictionary));
            return true;
        }
        for (;;) {
            skipWhitespace();
            // A comma leads back to this test, so in {"a":1,} the closing brace is found where a
            // quote must be and the text fails.
            if (p_ == end_ || *p_ != '"') return false;
            std::string key;
            if (!string(key)) return false;
            skipWhitespace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            skipWhitespace();
            Value member;
            if (!value(depth, member)) return false;
            // A repeated key keeps its first place and takes the last value.
            dictionary->set(std::move(key), std::move(member));
            skipWhitespace();
            if (p_ == end_) return false;
            if (*p_ == ',') { ++p_; continue; }
            if (*p_ != '}') return false;
            ++p_;
            out = Value(std::move(dictionary));
            return true;
        }
    }

    bool array(int depth, Value& out) {
        if (depth > maximumDepth_) return false;
        ++p_;  // '['
        std::vector<Value> elements;
        skipWhitespace();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            out = Value(std::make_shared<Array>(std::move(elements)));
            return true;
        }
        for (;;) {
            skipWhitespace();
            // The element is added empty and filled in place. Its reference stays valid during the
            // recursion because a nested array has its own vector. After a trailing comma value()
            // meets the closing bracket and fails.
            if (!value(depth, elements.emplace_back())) return false;
            skipWhitespace();
            if (p_ == end_) return false;
            if (*p_ == ',') { ++p_; continue; }
            if (*p_ != ']') return false;
            ++p_;
            out = Value(std::make_shared<Array>(std::move(elements)));
            return true;
        }
    }

    // Reads four hexadecimal digits, most significant first, so 00e9 gives 0xE9. The cursor moves
    // only when all four are valid.
    std::optional<char32_t> hex4() {
        if (end_ - p_ < 4) return std::nullopt;
        char32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(p_[i]);
            if (digit < 0) return std::nullopt;
            cp = cp << 4 | static_cast<char32_t>(digit);
        }
        p_ += 4;
        return cp;
    }

    // After a backslash-u: one code point, a surrogate pair counting as one. A lone surrogate has no
    // UTF-8 form, so it makes the text invalid.
    std::optional<char32_t> unicodeEscape() {
        auto first = hex4();
        if (!first) return std::nullopt;
        if (*first >= 0xDC00 && *first <= 0xDFFF) return std::nullopt;
        // Low surrogates were refused above, so a unit outside the high surrogate range is a code
        // point by itself.
        if (*first < 0xD800 || *first > 0xDBFF) return first;
        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return std::nullopt;
        p_ += 2;
        auto second = hex4();
        if (!second || *second < 0xDC00 || *second > 0xDFFF) return std::nullopt;
        // Each half adds ten bits above its base: D83D and DE00 give 0x10000 + (0x3D << 10) +
        // 0x200, which is U+1F600.
        return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
    }

    // Needs the cursor on the opening quote, which callers have checked. The decoded text is
    // appended to out; after a failure out may hold part of it.
    bool string(std::string& out) {
        ++p_;  // '"'
        for (;;) {
            if (p_ == end_) return false;
            // Unsigned, because where char is signed a byte of 0x80 or more would be negative and
            // be taken for a control character below.
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') { ++p_; return true; }
            // Raw control characters are invalid in a JSON string and must be written as escapes.
            if (c < 0x20) return false;
            if (c == '\\') {
                if (++p_ == end_) return false;
                const char escape = *p_++;
                switch (escape) {
                    case '"': out += '"'; break;
                    case '\\': out += '\\'; break;
                    case '/': out += '/'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case 'u': {
                        auto cp = unicodeEscape();
                        if (!cp) return false;
                        appendUtf8(out, *cp);
                        break;
                    }
                    default: return false;
                }
                // The escape has already moved the cursor past itself, so c is out of date and
                // must not be handled again.
                continue;
            }
            if (c < 0x80) { out += static_cast<char>(c); ++p_; continue; }
            const std::size_t length = utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_), reinterpret_cast<const unsigned char*>(end_));
            if (length == 0) return false;
            out.append(p_, length);
            p_ += length;
        }
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, or null when the text is no number.
    NumberRef number() {
        const char* start = p_;
        const bool negative = p_ != end_ && *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !isDigit(*p_)) return nullptr;
        // The digit ranges are remembered for the out-of-range case at the end, which looks for
        // the first significant digit.
        const char* integerStart = p_;
        // A leading 0 stands alone: the digits after it are left over and make the text invalid.
        if (*p_ == '0') ++p_;
        else while (p_ != end_ && isDigit(*p_)) ++p_;
        const char* integerEnd = p_;
        // Without a decimal point both fraction marks stay at the end of the integer part, giving
        // an empty range.
        const char* fractionStart = p_;
        const char* fractionEnd = p_;
        bool isInteger = true;
        if (p_ != end_ && *p_ == '.') {
            isInteger = false;
            fractionStart = ++p_;
            while (p_ != end_ && isDigit(*p_)) ++p_;
            fractionEnd = p_;
            // At least one digit must follow the point, so "1." is no number.
            if (fractionStart == fractionEnd) return nullptr;
        }
        // Needs 64 bits: the cap is tested before the multiplication, so the value can grow to
        // 9,999,999,999.
        std::int64_t exponent = 0;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            isInteger = false;
            ++p_;
            bool exponentNegative = false;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) exponentNegative = *p_++ == '-';
            if (p_ == end_ || !isDigit(*p_)) return nullptr;
            // Saturated: only its sign and rough size matter once it is this large.
            for (; p_ != end_ && isDigit(*p_); ++p_)
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (*p_ - '0');
            if (exponentNegative) exponent = -exponent;
        }

        // Only text with neither point nor exponent can become an integer, so 1.0 and 1e3 are read
        // as doubles. An integer too large for 64 bits, such as 9223372036854775808, falls through
        // and is read as a double too.
        if (isInteger) {
            std::int64_t integer;
            auto [ptr, ec] = std::from_chars(start, p_, integer);
            if (ec == std::errc() && ptr == p_) return NSNumber::numberWithLongLong(integer);
        }
        double real;
        auto [ptr, ec] = std::from_chars(start, p_, real);
        if (ec == std::errc() && ptr == p_) return NSNumber::numberWithDouble(real);
        if (ec != std::errc::result_out_of_range) return nullptr;
        // Out of range either way: too small for a double is still a number (a signed zero), too
        // large is not. The decimal exponent of the first significant digit tells which.
        std::int64_t leadingExponent = exponent;
        const char* digit = integerStart;
        // In 0.05e-400 the walk sees 0 at power 0, 0 at power -1 and 5 at power -2. The leading
        // exponent is then -400 - 2 = -402, and the result is zero. For 1e400 it is 400, and the
        // number is refused.
        std::int64_t position = integerEnd - integerStart - 1;  // power of ten of *digit
        for (;; --position) {
            // Steps over the decimal point, from the last integer digit to the first fraction
            // digit, while the power keeps falling by one.
            if (digit == integerEnd) digit = fractionStart;
            if (digit == fractionEnd) break;
            if (*digit++ != '0') break;
        }
        leadingExponent += position;
        // The sign is enough: a number with a leading exponent near 0 fits a double easily and
        // would not have come this far.
        if (leadingExponent >= 0) return nullptr;
        return NSNumber::numberWithDouble(negative ? -0.0 : 0.0);
    }

    // The cursor and the end point into the caller's text, which must outlive the Reader.
    const char* p_;
    const char* end_;
    int maximumDepth_;
};

}  // namespace

std::optional<Value> read(std::string_view text, int maximumDepth, bool allowFragments) {
    return Reader(text, maximumDepth).document(allowFragments);
}

}  // namespace kest::json
