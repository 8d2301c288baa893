#pragma once

// Whether a start was admitted, for hosts, beside the script API: toward script code a start
// refused because one is under way stays silent, but a host that drives the module by message
// name must know whether its handles will ever be called.
namespace pell {

// The start being made on the calling thread was admitted (or refused as a repeat).
void noteStartAdmission(bool admitted);

}  // namespace pell

// For hosts that load the module at run time and look symbols up by name: 1 when the latest
// start message sent on the calling thread was admitted, 0 when it was ignored (a recording was
// under way, or the options were missing), -1 when this thread has sent none.
extern "C" __attribute__((visibility("default"))) int pell_lastStartAdmitted();

// 1 when a start sent now would be ignored (a recording is under way, starting or stopping),
// whichever host made it; else 0. A host refuses its own start on it before changing anything
// the running recording reads, such as the target rate.
extern "C" __attribute__((visibility("default"))) int pell_startWouldBeIgnored();
