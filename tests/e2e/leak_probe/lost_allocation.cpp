// Linked into fanfetch_leak_probe only, the program built once more with this file beside it
// in the AddressSanitizer build (see CMakeLists.txt): one allocation lost on purpose, which the
// leak check just before the program's exit must report (tests/e2e/test_leak_check.py).

#include <thread>

namespace {

// Kept through a volatile pointer, so that the compiler cannot leave the allocation out, and
// lost on a thread of its own, whose stack is gone by the time of the check: no copy of the
// address is left in a register or a stack slot where the check would take it as a reference.
char* volatile lost = nullptr;

[[maybe_unused]] const bool lost_at_start = [] {
  std::thread([] {
    lost = new char[64];
    lost = nullptr;
  }).join();
  return true;
}();

}  // namespace
