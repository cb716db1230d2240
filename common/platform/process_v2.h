#pragma once
// Boost.Process v2 on std::filesystem (no compiled Boost.Filesystem to link). Boost 1.81 then names
// boost::optional and Boost's type traits without including them: they come first here.
#include <boost/optional.hpp>
#include <boost/type_traits.hpp>

#include <boost/process/v2/environment.hpp>
#include <boost/process/v2/process.hpp>
