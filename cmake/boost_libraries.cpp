// Boost's JSON and URL libraries, compiled with the programs from the sources their headers carry.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
