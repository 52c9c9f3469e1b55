#pragma once

// The caller shown on a log line, from the std::source_location captured at
// the call site.

#include <source_location>
#include <string>
#include <string_view>

namespace dorvane::log {

// The function of a compiler signature in module.Type.Method form:
// "dorvane::base::Result<T> dorvane::storage::FileStorage::GetTask(const
// std::string&) const" gives "storage.FileStorage.GetTask". The return type,
// parameters, template arguments, anonymous namespaces and the leading
// "dorvane::" are dropped; each enclosing lambda adds ".func1" to the function
// it was written in. Empty when nothing is left.
std::string FunctionName(std::string_view signature);

// The base name of `where`'s source file ("file_storage.cpp").
std::string_view FileBaseName(const std::source_location& where);

} // namespace dorvane::log
