#pragma once

namespace fanfetch::platform {

/// A reader that goes away (`fanfetch ... | head -1`) must not end the run: on Linux SIGPIPE
/// is ignored, so that writes to the closed pipe fail (and are ignored) instead. Windows has
/// no such signal. Console control events (Ctrl-C, closing the window) are left to the
/// system's default action on both.
void ignore_broken_pipe();

}  // namespace fanfetch::platform
