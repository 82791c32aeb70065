// Boost.URL ships as sources only here (no packaged library): compiled once, in this file.
#include <boost/url/src.hpp>
