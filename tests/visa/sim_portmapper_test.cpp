// The library against the simulated instrument through its portmapper on
// port 111. CTest runs this binary under `in-private-network`.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "sim_launcher.h"
#include "test_timing.h"
#include "visa/api/visa_abi.h"
#include "visa/links/vxi11/vxi11_link.h"

namespace {

using testproc::SimLauncher;
using visa_test::kSlack;
using visa_test::since;

class SimPortmapperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS); }
  void TearDown() override { viClose(rm_); }

  ViStatus query_identity(const std::string& resource, std::string& reply) {
    ViSession vi = VI_NULL;
    ViStatus status = viOpen(rm_, resource.c_str(), VI_NULL, 0, &vi);
    if (status != VI_SUCCESS) return status;
    status = viWrite(vi, reinterpret_cast<ViConstBuf>("*IDN?\n"), 6, nullptr);
    char buffer[128];
    ViUInt32 count = 0;
    if (status == VI_SUCCESS) {
      status = viRead(vi, reinterpret_cast<ViBuf>(buffer), sizeof buffer, &count);
    }
    reply.assign(buffer, count);
    viClose(vi);
    return status;
  }

  ViSession rm_ = VI_NULL;
};

TEST_F(SimPortmapperTest, OpensByAddressAndByName) {
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--port", "0", "--identity", "Morvelt,Sim,7,2.0"}));
  for (const char* resource : {"TCPIP::127.0.0.1::INSTR", "TCPIP0::localhost::inst0::INSTR",
                               "TCPIP::[::1]::INSTR"}) {
    std::string reply;
    EXPECT_EQ(query_identity(resource, reply), VI_SUCCESS) << resource;
    EXPECT_EQ(reply, "Morvelt,Sim,7,2.0\n") << resource;
  }
}

TEST_F(SimPortmapperTest, SilentPortmapperIsBoundedByTheOpenDeadline) {
  SimLauncher sim;
  ASSERT_TRUE(sim.Start({"--port", "0", "--silent-portmapper"}));
  const auto start = std::chrono::steady_clock::now();
  ViSession vi = VI_NULL;
  EXPECT_EQ(viOpen(rm_, "TCPIP::127.0.0.1::INSTR", VI_NULL, 0, &vi), VI_ERROR_TMO);
  EXPECT_LT(since(start), visa::kOpenDeadline + kSlack);
}

}  // namespace
