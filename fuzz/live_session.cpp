// Until the session commands exist the fuzzer runs without a live session.
#include "fuzz/live_session.h"

namespace fuzz {

void live_machine_setup() {}
void live_machine_teardown() {}
void live_session_ensure() {}
void live_session_forget() {}
bool live_session_is(const session_info &) {
    return false;
}
bool live_session_verify(std::string *) {
    return true;
}
void live_session_stop() {}

} // namespace fuzz
