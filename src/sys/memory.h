// The C library's heap for a server that runs a thread per connection.
//
// glibc gives threads malloc arenas of their own, up to eight per core, and
// keeps what each arena once held: with a thread per HTTP connection, polls
// beside changes spread over every arena, and each kept about 6 MiB, so a
// busy page took the server from 8 MiB to over 200 MiB.  Two arenas hold
// the same load in 16 MiB.
#pragma once

namespace portfwd {

// Bounds the arenas; call once, before the first thread starts.  Does
// nothing with a C library that has no such setting.
void limit_heap_arenas();

}  // namespace portfwd
