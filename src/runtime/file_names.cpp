// file_names.cpp - placeholder until the resolver lands.
#include "runtime/file_names.h"

namespace runtime {
std::string resolve_name(std::string_view name) { return std::string(name); }
std::string absolute_path(std::string_view resolved) { return std::string(resolved); }
}  // namespace runtime
