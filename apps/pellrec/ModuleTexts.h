#pragma once

#include <cstdint>
#include <string>

// English for the module's own texts. The module speaks Chinese (its error messages and log
// labels are part of its interface and are quoted as they are); pellrec says in English what
// each one means beside it.
namespace pellrec {

// What an error code of the module's catalogue means; empty for a code it does not list.
std::string englishForErrorCode(std::int64_t code);

// What one of the module's log labels says; empty for a label pellrec does not know.
std::string englishForLogLabel(const std::string& label);

}  // namespace pellrec
