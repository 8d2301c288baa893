#include "engine/StartAdmissionNote.h"

#include "engine/Sequencing.h"

namespace pell {

namespace {
// Per thread: a start is admitted or refused on its caller's thread, before it returns.
thread_local int lastAdmission = -1;
}  // namespace

void noteStartAdmission(bool admitted) { lastAdmission = admitted ? 1 : 0; }

}  // namespace pell

extern "C" int pell_lastStartAdmitted() { return pell::lastAdmission; }

extern "C" int pell_startWouldBeIgnored() { return pell::sequencing::startWouldBeRefused() ? 1 : 0; }
