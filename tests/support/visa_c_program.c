/*
 * A C program as programs written against the VISA standard's header are:
 * it includes <visa.h> and nothing of ours beyond it, and uses the library
 * through its exported functions only. Built from the installed
 * development package with pkg-config (scripts/test-package), and for
 * Windows with mingw against morvelt-visa.dll (scripts/test-windows), it
 * prints one line per step, which the tests compare:
 *
 *   parse TYPE BOARD CLASS CANONICAL   viParseRsrcEx of RESOURCE
 *   manufacturer NAME                  VI_ATTR_RSRC_MANF_NAME of the manager
 *   identity REPLY                     *IDN? written and read
 *   status byte N                      viReadSTB
 *   locked out STATUS                  a second session's write under a lock
 *   status text TEXT                   viStatusDesc of that status
 *   done
 *
 * usage: visa_c_program RESOURCE; exit status 0 when every step went as a
 * VISA library should, 1 at the first that did not (named on stderr).
 */
#include <stdio.h>
#include <string.h>

#include <visa.h>

static int failed(const char* step, ViStatus status) {
  fprintf(stderr, "%s: status 0x%08lX\n", step, (unsigned long)(ViUInt32)status);
  return 1;
}

int main(int argc, char** argv) {
  ViSession rm = VI_NULL;
  ViSession vi = VI_NULL;
  ViSession other = VI_NULL;
  ViUInt16 type = 0;
  ViUInt16 board = 0;
  ViChar resource_class[VI_FIND_BUFLEN];
  ViChar canonical[VI_FIND_BUFLEN];
  ViChar alias[VI_FIND_BUFLEN];
  ViChar text[VI_FIND_BUFLEN];
  ViChar key[VI_FIND_BUFLEN];
  ViChar reply[256];
  ViUInt32 count = 0;
  ViUInt16 status_byte = 0;
  ViStatus status;
  static const char query[] = "*IDN?\n";

  if (argc != 2) {
    fprintf(stderr, "usage: visa_c_program RESOURCE\n");
    return 2;
  }
  status = viOpenDefaultRM(&rm);
  if (status < VI_SUCCESS) return failed("viOpenDefaultRM", status);

  status = viParseRsrcEx(rm, argv[1], &type, &board, resource_class, canonical, alias);
  if (status < VI_SUCCESS) return failed("viParseRsrcEx", status);
  printf("parse %u %u %s %s\n", (unsigned)type, (unsigned)board, resource_class, canonical);

  status = viGetAttribute(rm, VI_ATTR_RSRC_MANF_NAME, text);
  if (status < VI_SUCCESS) return failed("viGetAttribute", status);
  printf("manufacturer %s\n", text);

  status = viOpen(rm, argv[1], VI_NO_LOCK, 0, &vi);
  if (status < VI_SUCCESS) return failed("viOpen", status);
  status = viSetAttribute(vi, VI_ATTR_TMO_VALUE, 2000);
  if (status < VI_SUCCESS) return failed("viSetAttribute", status);
  status = viWrite(vi, (ViConstBuf)query, (ViUInt32)strlen(query), &count);
  if (status < VI_SUCCESS) return failed("viWrite", status);
  status = viRead(vi, (ViPBuf)reply, sizeof reply - 1, &count);
  if (status < VI_SUCCESS) return failed("viRead", status);
  reply[count] = '\0';
  reply[strcspn(reply, "\r\n")] = '\0';
  printf("identity %s\n", reply);

  status = viReadSTB(vi, &status_byte);
  if (status < VI_SUCCESS) return failed("viReadSTB", status);
  printf("status byte %u\n", (unsigned)status_byte);

  status = viLock(vi, VI_SHARED_LOCK, 0, VI_NULL, key);
  if (status < VI_SUCCESS) return failed("viLock", status);
  status = viOpen(rm, argv[1], VI_NO_LOCK, 0, &other);
  if (status < VI_SUCCESS) return failed("viOpen (second)", status);
  status = viWrite(other, (ViConstBuf)query, (ViUInt32)strlen(query), &count);
  printf("locked out 0x%08lX\n", (unsigned long)(ViUInt32)status);
  if (status != VI_ERROR_RSRC_LOCKED) return failed("viWrite under another's lock", status);
  if (viStatusDesc(vi, status, text) < VI_SUCCESS) return failed("viStatusDesc", status);
  printf("status text %s\n", text);
  status = viUnlock(vi);
  if (status < VI_SUCCESS) return failed("viUnlock", status);

  status = viClose(rm);
  if (status < VI_SUCCESS) return failed("viClose", status);
  printf("done\n");
  return 0;
}
