// Boost.URL compiled into the Windows build, which has no system package.
#include <boost/url/src.hpp>
