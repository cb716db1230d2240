// libstdc++ 12 calls its own deprecated std::get_temporary_buffer inside std::stable_sort and, unlike
// later releases, does not silence that for Clang: every caller would be warned about the library's
// internals. Only this header's lines are exempt; a call in our code still warns.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include_next <bits/stl_tempbuf.h>
#pragma GCC diagnostic pop
