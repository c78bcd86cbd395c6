/* A definite leak: memcheck must fail this program, and nothing else does. */
#include <stdlib.h>

int main(void) {
    char *volatile lost = malloc(32);
    if (lost == NULL)
        return 2;
    lost = NULL;
    return 0;
}
