/*
 * Builds the table of key names, indexed by key code, and turns a name back into its code.
 */
#include "ui/keys.h"

#include <cstring>

const char* const key_name_table[QZ_KEY_NBKEYS] = {
#define QZ_KEY_NAME(name) "QZ_KEY_" #name,
    QZ_KEY_LIST(QZ_KEY_NAME)
#undef QZ_KEY_NAME
};

// Case counts, and an unknown name gives -1.
int key_code_by_name(const char* name) {
  for (int code = 0; code < QZ_KEY_NBKEYS; code++)
    if (std::strcmp(key_name_table[code], name) == 0) return code;
  return -1;
}
