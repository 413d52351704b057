#pragma once

namespace fanfetch::platform {

/// Raises the soft limit on open files to the hard limit, so that thousands of URLs do not
/// fail for lack of descriptors. Failure leaves the limit as it was.
void raise_open_files_limit();

}  // namespace fanfetch::platform
