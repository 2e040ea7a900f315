/* The public headers compile as C, and a C program links against the
 * library and calls it. */
#include <stdio.h>
#include <string.h>

#include "jxexport.h"
#include "jxinit.h"
#include "jxstatus.h"

int main(void)
{
    QV_PIN pin;
    S_status_display disp;

    memset(&pin, 0, sizeof pin);
    /* Nothing is started: every call but QV_Init refuses the handle. */
    if (QV_Close(1) != JEX_ERR_INVALID_HANDLE)
        return 1;
    if (QV_Check(1, "1234 111111", "alice") != JEX_ERR_INVALID_HANDLE)
        return 2;
    if (JexGetPinParams(1, &pin) != JEX_ERR_INVALID_HANDLE)
        return 3;
    memset(&disp, 0, sizeof disp);
    disp.u32Size = sizeof disp;
    if (JexVidezOtatusDisplay(&disp) != 1)
        return 4;
    /* A shutdown before any start-up is a no-op that succeeds. */
    if (JexShutdown(0) != 1)
        return 5;
    puts("ok");
    return 0;
}
