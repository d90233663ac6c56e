// Boost.URL's implementation, compiled once for the package (no separate library to link).
#include <boost/url/src.hpp>
