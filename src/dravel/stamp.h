// The package's version stamp, fixed when the package is built; the build writes its definition.
#pragma once

namespace dravel::stamp {

extern const char version[];  // major.minor.YYMMDDhhmm
extern const char date[];     // the same moment in ISO 8601, with seconds and the UTC offset

}  // namespace dravel::stamp
