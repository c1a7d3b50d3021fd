/* Links every export through one of the kit's import libraries: the program
 * loads only if each import resolves in TEVSERIAL.dll by its exported name. */
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "tevserial.h"

static int failures;
#define CHECK(cond) \
    do { if (!(cond)) { printf("failed: %s\n", #cond); ++failures; } } while (0)

static int Same(const char *a, const char *b) { return a != NULL && strcmp(a, b) == 0; }

#include "every_export.h"

int main(void)
{
    CheckEveryExport();
    printf("%s\n", failures == 0 ? "all exports answered" : "some exports answered wrongly");
    return failures == 0 ? 0 : 1;
}
