/* A library another user plants where the server looks for Python: its constructor
   leaves a mark when it is ever loaded. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMark(void) {
  const char* mark = getenv("SS_TEST_PLANTED_MARK");
  if (mark) close(open(mark, O_WRONLY | O_CREAT, 0644));
}
