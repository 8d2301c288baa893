/*
 * Turns a device string that could not be opened into a hint for the error line. The error code
 * first decides whether the name itself was at fault; if so, the platform is asked for its
 * devices, the typed string is ranked against them by edit distance, and the closest names are
 * joined into a question. When nothing is close, the hint lists the names instead. No state is
 * kept between calls, so a hint reflects the devices present when it is made.
 */
#include "pell/host/DeviceNames.h"

#include <algorithm>
#include <cctype>

#include "av/AudioPlatformErrors.h"
#include "av/config/CaptureDeviceList.h"

namespace pell::host {

namespace {

// Works byte by byte. The lambda takes an unsigned char because std::tolower is undefined for the
// negative values a plain char can hold.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
std::size_t editDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the cost of turning the first i letters of a into the first j of b; row 0 and
    // column 0 are pure insertions and deletions.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // A swap of neighbours costs one edit, not two replacements: for "tnoe" and "tone",
            // d[3][3] becomes d[1][1] + 1 = 1, and the matching last letter keeps it at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// How far a typed string is from a name: whole against whole, or the name part of either
// against the other, so "pulse" is near "portaudio:pulse" and "portaudio:tone" near "tone".
std::size_t distance(const std::string& typed, const std::string& name) {
    const std::string t = lower(typed), n = lower(name);
    const std::string tName(withoutScheme(t)), nName(withoutScheme(n));
    return std::min({editDistance(t, n), editDistance(t, nName), editDistance(tName, n), editDistance(tName, nName)});
}

}  // namespace

// Returns a view into text, so the caller's string must outlive it. Only the first colon counts:
// "a:b:c" gives "b:c".
std::string_view withoutScheme(std::string_view text) {
    const auto colon = text.find(':');
    return colon == std::string_view::npos ? text : text.substr(colon + 1);
}

std::vector<std::string> nearestNames(const std::string& typed, const std::vector<std::string>& names) {
    // A slip is a couple of letters in a short name, about one in three in a long one.
    const std::size_t allowed = std::max<std::size_t>(2, withoutScheme(typed).size() / 3);
    // The limit leaves out the scheme: "portaudio:pulse" has a five-letter name, 5 / 3 is 1, so
    // the floor of 2 applies; a twelve-letter name allows 4.
    std::vector<std::pair<std::size_t, std::string>> near;
    for (const auto& name : names)
        if (const std::size_t d = distance(typed, name); d <= allowed) near.emplace_back(d, name);
    // Stable, so names at equal distance stay in the order of the list.
    std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> nearest;
    for (std::size_t i = 0; i < near.size() && i < 3; ++i) nearest.push_back(near[i].second);
    return nearest;
}

std::string orList(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) list += i + 1 == names.size() ? " or " : ", ";
        list += names[i];
    }
    return list;
}

namespace {

// With neither mark present, find_first_of gives npos and substr returns the whole text.
std::string_view schemeOf(std::string_view text) { return text.substr(0, text.find_first_of(":?")); }

}  // namespace

// A failed listing counts as no devices, so that a hint can still be built while another error is
// being reported.
std::vector<av::CaptureDeviceInfo> listedOrNone() {
    auto listed = av::listCaptureDevices();
    if (listed.ok()) return std::move(listed).value();
    return {};
}

std::vector<std::string> listedForms(const std::vector<av::CaptureDeviceInfo>& devices) {
    std::vector<std::string> forms{"default"};
    for (const auto& device : devices) forms.push_back(device.device);
    return forms;
}

// Unlike nearestNames, this compares letter case exactly.
bool hasListedScheme(const std::string& typed, const std::vector<std::string>& names) {
    const std::string_view scheme = schemeOf(typed);
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return schemeOf(name) == scheme; });
}

std::string suggestionFor(const std::string& typed, const std::vector<std::string>& names) {
    const auto nearest = nearestNames(typed, names);
    const std::string list = orList(nearest.empty() ? names : nearest);
    if (list.empty()) return "pellrec devices lists no device here";
    return (nearest.empty() ? "the devices here are " : "did you mean ") + list + (nearest.empty() ? " (see pellrec devices)" : "?");
}

std::string hintForUnopenedDevice(const std::string& typed, long errorCode) {
    const bool notFound = errorCode == static_cast<long>(av::AudioErrorCode::DeviceNotFound);
    const bool badString = errorCode == static_cast<long>(av::AudioErrorCode::BadDeviceString);
    if (!notFound && !badString) return {};
    const auto devices = listedOrNone();
    const auto forms = listedForms(devices);
    // Placeholders are left out of the names offered, yet they stay in forms, so their schemes
    // still count as known below.
    std::vector<std::string> names{"default"};
    for (const auto& device : devices)
        if (!device.placeholder) names.push_back(device.device);
    // A string of a known kind with bad options ("tone:sine?freq=abc") is not a wrong name.
    if (badString && hasListedScheme(typed, forms)) return {};
    return suggestionFor(typed, names);
}

}  // namespace pell::host
