// Boost.JSON compiled into the Windows build, which has no system package.
#include <boost/json/src.hpp>
