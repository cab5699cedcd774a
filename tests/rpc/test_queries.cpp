// Parsing the ParameterNames of GetParameterValues and GetParameterAttributes.
#include "queries.h"

#include "store/store_fixture.h"
#include "xmlscan.h"

#include <cstdlib>

namespace {

// Calls parseGetParameterValues on whole envelopes and checks its return code and the count it
// reports. On success it also turns each descriptor back into a path and compares it, in request
// order. The helpers build only the envelope and the ParameterNames array, with a declared count
// that a row may set apart from the strings it holds. The descriptor array is freed after each
// row, whatever the result.
std::string request(const std::string& names)
{
    return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\"><soap:Body><cwmp:GetParameterValues>" +
           names + "</cwmp:GetParameterValues></soap:Body></soap:Envelope>";
}

// The declared count goes into arrayType and may differ from the number of strings given.
std::string array(int declared, const std::string& strings)
{
    return "<ParameterNames soap:arrayType=\"xsd:string[" + std::to_string(declared) + "]\">" + strings +
           "</ParameterNames>";
}

} // namespace

TEST_F(StoreTest, ParameterNamesParse)
{
    attachWith(nullptr);
    struct {
        const char* name;
        std::string text;
        int rc;
        int count;
        // Expected paths, in order; an empty string and a self-closing string both stand for the
        // whole tree.
        std::vector<std::string> paths;
    } rows[] = {
        {"two names in order",
         request(array(2, "<string>InternetGatewayDevice.DeviceInfo.SerialNumber</string>"
                          "<string>InternetGatewayDevice.ManagementServer.</string>")),
         0, 2, {"InternetGatewayDevice.DeviceInfo.SerialNumber", "InternetGatewayDevice.ManagementServer."}},
        {"self-closing string is the whole tree", request(array(1, "<string/>")), 0, 1, {"InternetGatewayDevice."}},
        {"an entity in a name", request(array(1, "<string>InternetGatewayDevice.DeviceInfo.Serial&#78;umber</string>")),
         0, 1, {"InternetGatewayDevice.DeviceInfo.SerialNumber"}},
        {"fewer strings than declared", request(array(3, "<string>InternetGatewayDevice.</string><string>"
                                                         "InternetGatewayDevice.DeviceInfo.</string>")),
         XML_BAD_ARGUMENT, 3, {}},
        {"an empty string is the whole tree too", request(array(1, "<string></string>")), 0, 1, {"InternetGatewayDevice."}},
        {"no arrayType: the strings it holds",
         request("<ParameterNames><string>InternetGatewayDevice.DeviceInfo.</string><string/></ParameterNames>"), 0, 2,
         {"InternetGatewayDevice.DeviceInfo.", "InternetGatewayDevice."}},
        {"a name of 257 characters", request(array(1, "<string>" + std::string(257, 'a') + "</string>")), CFG_ERR_NAME,
         1, {}},
        {"an unknown name", request(array(1, "<string>InternetGatewayDevice.Nope</string>")), CFG_ERR_NAME, 1, {}},
        {"declared empty", request(array(0, "")), 0, 0, {}},
        {"no ParameterNames", request(""), XML_PARSE_FAULT, 0, {}},
    };
    for (const auto& row : rows) {
        LogCapture quiet;
        PathDescriptor* d = nullptr;
        // n starts at -1, so a success that never sets it shows up in the count check.
        int n = -1;
        EXPECT_EQ(parseGetParameterValues(row.text.data(), row.text.size(), &d, &n), row.rc) << row.name;
        // Count and paths are compared only for rc 0; failing rows may leave n and d unset.
        if (row.rc == 0) {
            EXPECT_EQ(n, row.count) << row.name;
            for (std::size_t i = 0; i < row.paths.size(); ++i) {
                char path[CFG_PATH_SIZE];
                // CFG_PATH_SIZE bounds the text written back from the descriptor.
                ASSERT_EQ(cfg_descriptorToPath(&d[i], sizeof path, path), 0);
                EXPECT_EQ(path, row.paths[i]) << row.name;
            }
        }
        // d starts null, so this is harmless for rows where nothing was allocated.
        std::free(d);
    }
}
