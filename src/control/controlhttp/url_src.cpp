// Boost.URL's implementation, compiled once for every package that parses URLs (controlhttp and
// those built on it); no separate library to link.
#include <boost/url/src.hpp>
