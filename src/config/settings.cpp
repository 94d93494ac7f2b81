// settings.cpp - storage and built-in defaults of the process-wide settings.
#include "config/settings.hpp"

#include <cstring>
#include <string_view>

// Expands the settings list twice, first at file scope to define the variables, then inside
// settings_reset to assign their defaults. A static object runs that function before main; a later
// call also wipes what the configuration and command line have set.
#define KESTD_DEFINE_TEXT(var, size, def, kw, kind) char var[size];
#define KESTD_DEFINE_NUMBER(var, def, kw, lo, hi) int var;
#define KESTD_DEFINE_SWITCH(var, kw) int var;
#define KESTD_DEFINE_FACILITY(var, def, kw) int var;
#define KESTD_DEFINE_INTERNAL(type, var, def) type var;
#define KESTD_DEFINE_KEYWORD(kw, reader, arg)
KESTD_SETTINGS(KESTD_DEFINE_TEXT, KESTD_DEFINE_NUMBER, KESTD_DEFINE_SWITCH, KESTD_DEFINE_FACILITY,
               KESTD_DEFINE_KEYWORD, KESTD_DEFINE_INTERNAL)
#undef KESTD_DEFINE_TEXT
#undef KESTD_DEFINE_NUMBER
#undef KESTD_DEFINE_SWITCH
#undef KESTD_DEFINE_FACILITY
#undef KESTD_DEFINE_KEYWORD
#undef KESTD_DEFINE_INTERNAL

namespace {

// Defaults are set before main runs, so every process starts from them.
struct DefaultsAtStart {
  // Static initializers in other source files have no fixed order against this one, so they may
  // still see zeros here.
  DefaultsAtStart() { settings_reset(); }
} defaults_at_start;

} // namespace

// settings_reset - built-in defaults of every setting.
void settings_reset() {
// The parameter is bufsize because one named size would also be substituted into the .size() call.
// The strict < leaves room for the terminator: "fidonet.net" needs 12 of root_domain's 64 bytes.
#define KESTD_RESET_TEXT(var, bufsize, def, kw, kind)                                           \
  static_assert(std::string_view(def).size() < sizeof(var), #var ": default too long");     \
  std::strcpy(var, def);
#define KESTD_RESET_NUMBER(var, def, kw, lo, hi) var = def;
#define KESTD_RESET_SWITCH(var, kw) var = 0;
#define KESTD_RESET_FACILITY(var, def, kw) var = def;
#define KESTD_RESET_INTERNAL(type, var, def) var = def;
// Keyword rows own no variable, so they expand to nothing; tables their readers filled stay as
// they are.
#define KESTD_RESET_KEYWORD(kw, reader, arg)
  KESTD_SETTINGS(KESTD_RESET_TEXT, KESTD_RESET_NUMBER, KESTD_RESET_SWITCH, KESTD_RESET_FACILITY,
                 KESTD_RESET_KEYWORD, KESTD_RESET_INTERNAL)
#undef KESTD_RESET_TEXT
#undef KESTD_RESET_NUMBER
#undef KESTD_RESET_SWITCH
#undef KESTD_RESET_FACILITY
#undef KESTD_RESET_KEYWORD
#undef KESTD_RESET_INTERNAL
}
