// The descriptors ketto-decoder finds at start: its end of the socket to the program, and the
// memory the two share for the pictures.
#pragma once

namespace decoder_protocol {

inline constexpr int kHelperSocketFd = 3;
inline constexpr int kHelperSharedFd = 4;

} // namespace decoder_protocol
