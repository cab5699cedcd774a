// DiagnosticsState as the ACS drives it through SetParameterValues: only
// "Requested" may be written; a write of a test's other parameters sets it to
// None and stops a running test; each write tells the diagnostics thread
// what to run once the session ends. One row follows the other on one store.
#include "diagnostics.h"
#include "handler_fixture.h"
#include "setvalues.h"

namespace {

// Sends SetParameterValues requests that touch the diagnostics objects and, after each one, checks
// the answer and the ping test's DiagnosticsState. It also checks the mask of tests waiting for
// the session's end and whether the ping generation moved, which stands for a running ping test
// being stopped. The rows run in order on one store, so each row's expectations include what
// earlier rows left. cwmp_diagTakeRequests is called at both ends so the waiting mask starts and
// ends empty.
const std::string PING = "InternetGatewayDevice.IPPingDiagnostics.";
const std::string TRACE = "InternetGatewayDevice.TraceRouteDiagnostics.";
const std::string DOWN = "InternetGatewayDevice.DownloadDiagnostics.";

// The declared count follows params.size(), so the list is always well formed and only names and
// values vary.
std::string spv(const std::vector<std::pair<std::string, std::string>>& params)
{
    std::string text = "<cwmp:SetParameterValues><ParameterList soapenc:arrayType=\"cwmp:ParameterValueStruct[" +
                       std::to_string(params.size()) + "]\">";
    for (const auto& [name, value] : params)
        text += "<ParameterValueStruct><Name>" + name + "</Name><Value xsi:type=\"xsd:string\">" + value +
                "</Value></ParameterValueStruct>";
    return text + "</ParameterList><ParameterKey>k</ParameterKey></cwmp:SetParameterValues>";
}

// Reorders the arguments so SetParameterValues fits the RequestHandler signature.
int setValues(const char* text, char** out, CwmpUserData* u, int* type)
{
    return cwmp_processSetParameterValues(u, text, out, type);
}

} // namespace

TEST_F(HandlerTest, DiagnosticsStateFollowsTheAcsWrites)
{
    // Takes any requests left by other tests, so the first row's mask is the ping bit alone.
    cwmp_diagTakeRequests();
    // requests is a mask of 1u << DIAG_x, one bit per waiting test; after the
    // traceroute-and-download row it holds those two bits and keeps them while ping is None.
    struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> params;
        std::vector<int> faults;   // empty: answered with a SetParameterValuesResponse
        const char* pingState;     // afterwards
        std::uint32_t requests;    // the tests waiting for the session's end
        bool pingStopped;          // a running ping test would stop
    } rows[] = {
        {"Requested with the test's parameters", {{PING + "Host", "192.0.2.1"}, {PING + "DiagnosticsState", "Requested"}},
         {}, "Requested", 1u << DIAG_PING, true},
        {"the device's Complete is refused", {{PING + "DiagnosticsState", "Complete"}}, {9003, 9007}, "Requested",
         1u << DIAG_PING, false},
        {"None is refused", {{PING + "DiagnosticsState", "None"}}, {9003, 9007}, "Requested", 1u << DIAG_PING, false},
        {"a state no test has", {{PING + "DiagnosticsState", "Started"}}, {9003, 9007}, "Requested", 1u << DIAG_PING,
         false},
        {"a refused state refuses the whole request",
         {{PING + "Timeout", "100"}, {PING + "DiagnosticsState", "Error_Internal"}}, {9003, 9007}, "Requested",
         1u << DIAG_PING, false},
        {"a parameter without the state: None, the request withdrawn and the running test stopped",
         {{PING + "Timeout", "100"}}, {}, "None", 0, true},
        {"results are the device's", {{PING + "SuccessCount", "3"}}, {9003, 9008}, "None", 0, false},
        {"two tests in one request", {{TRACE + "DiagnosticsState", "Requested"}, {DOWN + "DiagnosticsState", "Requested"}},
         {}, "None", 1u << DIAG_TRACEROUTE | 1u << DIAG_DOWNLOAD, false},
        {"another object leaves the tests alone", {{"InternetGatewayDevice.ManagementServer.Username", "x"}}, {}, "None",
         1u << DIAG_TRACEROUTE | 1u << DIAG_DOWNLOAD, false},
        {"Requested again, while it may run: it stops and runs anew",
         {{PING + "Host", "192.0.2.2"}, {PING + "DiagnosticsState", "Requested"}}, {}, "Requested",
         1u << DIAG_PING | 1u << DIAG_TRACEROUTE | 1u << DIAG_DOWNLOAD, true},
    };
    for (const auto& row : rows) {
        // Read before the request, so any change in the generation belongs to this row.
        std::uint32_t generation = cwmp_diagGeneration(DIAG_PING);
        HandlerAnswer a = run(setValues, spv(row.params));
        // An empty fault list means the request is accepted with type 17; otherwise the fault's
        // own 9003 comes first, then the per-parameter code.
        if (row.faults.empty()) {
            EXPECT_EQ(a.type, 17) << row.name << "\n" << a.soap;
        } else {
            EXPECT_EQ(a.faultCodes(), row.faults) << row.name << "\n" << a.soap;
        }
        EXPECT_EQ(get((PING + "DiagnosticsState").c_str()), row.pingState) << row.name;
        EXPECT_EQ(cwmp_diagPending(), row.requests) << row.name;
        EXPECT_EQ(cwmp_diagGeneration(DIAG_PING) != generation, row.pingStopped) << row.name;
    }
    // The last row's Host replaces the first row's 192.0.2.1.
    EXPECT_EQ(get((PING + "Host").c_str()), "192.0.2.2");
    // Takes the requests the rows left, so later tests start with none waiting.
    cwmp_diagTakeRequests();
}
