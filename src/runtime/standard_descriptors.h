// The standard descriptors at the program's start.
#pragma once

namespace lorvane {

/// Opens each of fd 0, 1 and 2 that is closed on /dev/null (0 for reading,
/// 1 and 2 for writing), so that no descriptor the door opens later takes
/// its number: a closed standard input is then a keyboard with no keys, and
/// writes to a closed output go nowhere. Call it before anything opens a
/// descriptor.
void openClosedStandardDescriptors();

}  // namespace lorvane
