/* The two byte permutations of the table hash live with the other shared
 * constants. */
#ifndef WPTABLES_H
#define WPTABLES_H
#include "jex_constants.h"
#endif
