/*
 * A C program against visa.h that configures a serial line: it looks for
 * an ASRL resource among the serial ports viFindRsrc lists, opens it, sets
 * the line's settings through the ASRL attributes,
 * asks "*IDN?" and prints one line per step, which wine_test.py compares;
 * the test then reads the settings back from the pseudo-terminal behind
 * the port.
 *
 *   listed RESOURCE                    viFindRsrc("ASRL?*INSTR") lists it
 *   set NAME STATUS                    each attribute set, and its status
 *   line BAUD BITS PARITY STOP FLOW    the attributes read back after that
 *   identity REPLY                     *IDN? written and read
 *   done
 *
 * usage: serial_line_program RESOURCE; exit status 0 when every step went
 * as a VISA library should, 1 at the first that did not (named on stderr).
 */
#include <stdio.h>
#include <string.h>

#include <visa.h>

/* What the line is set to: none of it a default. A pseudo-terminal takes
 * no character size but 8 and no parity, and keeps the rest. */
#define LINE_BAUD 19200
#define LINE_DATA_BITS 7
#define LINE_PARITY VI_ASRL_PAR_EVEN
#define LINE_STOP_BITS VI_ASRL_STOP_TWO
#define LINE_FLOW VI_ASRL_FLOW_RTS_CTS
#define TIMEOUT_MS 5000

static int failed(const char* step, ViStatus status) {
  fprintf(stderr, "%s: status 0x%08lX\n", step, (unsigned long)(ViUInt32)status);
  return 1;
}

int main(int argc, char** argv) {
  ViSession rm = VI_NULL;
  ViSession vi = VI_NULL;
  ViUInt32 baud = 0;
  ViUInt16 data_bits = 0;
  ViUInt16 parity = 0;
  ViUInt16 stop_bits = 0;
  ViUInt16 flow = 0;
  ViChar reply[256];
  ViChar found[VI_FIND_BUFLEN];
  ViFindList list = VI_NULL;
  ViUInt32 found_count = 0;
  int listed = 0;
  ViUInt32 count = 0;
  ViStatus status;
  static const char query[] = "*IDN?\n";
  static const struct {
    ViAttr attribute;
    ViAttrState value;
    const char* name;
  } settings[] = {
      {VI_ATTR_TMO_VALUE, TIMEOUT_MS, "timeout"},
      {VI_ATTR_ASRL_BAUD, LINE_BAUD, "baud"},
      {VI_ATTR_ASRL_DATA_BITS, LINE_DATA_BITS, "data bits"},
      {VI_ATTR_ASRL_PARITY, LINE_PARITY, "parity"},
      {VI_ATTR_ASRL_STOP_BITS, LINE_STOP_BITS, "stop bits"},
      {VI_ATTR_ASRL_FLOW_CNTRL, LINE_FLOW, "flow control"},
  };
  size_t i;

  if (argc != 2) {
    fprintf(stderr, "usage: serial_line_program RESOURCE\n");
    return 2;
  }
  status = viOpenDefaultRM(&rm);
  if (status < VI_SUCCESS) return failed("viOpenDefaultRM", status);
  status = viFindRsrc(rm, "ASRL?*INSTR", &list, &found_count, found);
  while (status >= VI_SUCCESS && found_count > 0) {
    if (strcmp(found, argv[1]) == 0) listed = 1;
    if (--found_count > 0) status = viFindNext(list, found);
  }
  if (list != VI_NULL) viClose(list);
  printf("%s %s\n", listed ? "listed" : "not listed", argv[1]);

  status = viOpen(rm, argv[1], VI_NO_LOCK, 0, &vi);
  if (status < VI_SUCCESS) return failed("viOpen", status);

  for (i = 0; i < sizeof settings / sizeof settings[0]; ++i) {
    status = viSetAttribute(vi, settings[i].attribute, settings[i].value);
    printf("set %s 0x%08lX\n", settings[i].name, (unsigned long)(ViUInt32)status);
  }
  if (viGetAttribute(vi, VI_ATTR_ASRL_BAUD, &baud) < VI_SUCCESS ||
      viGetAttribute(vi, VI_ATTR_ASRL_DATA_BITS, &data_bits) < VI_SUCCESS ||
      viGetAttribute(vi, VI_ATTR_ASRL_PARITY, &parity) < VI_SUCCESS ||
      viGetAttribute(vi, VI_ATTR_ASRL_STOP_BITS, &stop_bits) < VI_SUCCESS ||
      viGetAttribute(vi, VI_ATTR_ASRL_FLOW_CNTRL, &flow) < VI_SUCCESS) {
    return failed("viGetAttribute", VI_ERROR_NSUP_ATTR);
  }
  printf("line %lu %u %u %u %u\n", (unsigned long)baud, (unsigned)data_bits, (unsigned)parity,
         (unsigned)stop_bits, (unsigned)flow);

  status = viWrite(vi, (ViConstBuf)query, (ViUInt32)strlen(query), &count);
  if (status < VI_SUCCESS) return failed("viWrite", status);
  status = viRead(vi, (ViPBuf)reply, sizeof reply - 1, &count);
  if (status < VI_SUCCESS) return failed("viRead", status);
  reply[count] = '\0';
  reply[strcspn(reply, "\r\n")] = '\0';
  printf("identity %s\n", reply);

  status = viClose(rm);
  if (status < VI_SUCCESS) return failed("viClose", status);
  printf("done\n");
  return 0;
}
