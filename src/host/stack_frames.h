// Stack frames of an abort: the program counters of the aborting thread,
// captured when the base::Abort is constructed, and their conversion into the
// frames the host receives (a shortened file path, the line and a shortened
// function name). libbacktrace reads the DWARF line tables of the running
// binary, which every build keeps (-g1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/invocation.h"

namespace host {

// The host keeps no more than this many frames of a trace.
inline constexpr std::size_t kMaxStackFrames = 32;

// Program counters of the calling thread, innermost first, starting with the
// caller of captureStack(); at most kMaxStackFrames.
[[nodiscard]] std::vector<std::uintptr_t> captureStack();

// Makes every base::Abort constructed from now on record captureStack().
void installStackCapture();

// The frames of the captured counters, innermost first, functions inlined at
// a counter included (each as a frame of its own), at most kMaxStackFrames.
// Counters without debug information give a frame from the symbol table,
// with an empty path and line 0.
[[nodiscard]] std::vector<StackFrame> stackFrames(std::span<const std::uintptr_t> pcs);

// The full name of a C++ function, shaped like a package-qualified name
// "package.Name.Within.Package": the demangled qualified name with its return
// type, parameter lists, qualifiers and clone suffixes removed,
// anonymous namespaces dropped, and the remaining scopes joined by dots. The
// outermost scope (our layer namespace: host, storage, ...) stands for the
// package, so the name has no slash and a frame's path keeps two components,
// the layer folder and the file. Template arguments are kept as written.
// Examples: "host::(anonymous namespace)::Runner::run(int) const" gives
// "host.Runner.run"; "main" gives "main".
[[nodiscard]] std::string fullName(std::string_view demangled);

// Shapes one frame from a source path, a line and a full name: the path is
// the last (slashes in full_name + 2) components of file (all of it when it
// has fewer); the label is full_name after its last slash, and of that the
// part after the first dot.
[[nodiscard]] StackFrame shapeFrame(std::string_view file, int line, std::string_view full_name);

// The demangled form of a mangled name; the name itself when it is not one.
[[nodiscard]] std::string demangle(const char* name);

}  // namespace host
