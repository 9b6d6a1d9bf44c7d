// A stack cookie that fails its check ends the process at once with the
// code of a stack buffer overrun (C0000409); it never returns.
#include "test_support.h"
#include "windows/kest_win32_security.h"

void RunTests()
{
    KestInitSecurityCookie();
    __security_check_cookie(__security_cookie ^ 1);
    TestFail(__FILE__, __LINE__, "__security_check_cookie returned on a wrong cookie");
}
