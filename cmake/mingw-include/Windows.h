/* Boost.Process includes <Windows.h>; the mingw-w64 header is windows.h (file names are case-sensitive here). */
#include <windows.h>
