// Test helper: every SOAP text a writer produces is well-formed XML, and is
// valid under the CWMP schema when ../shared/schema is beside the project.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline std::string schemaChecker()
{
    std::string path = std::string(CWMP_TEST_SOURCE_DIR) + "/../shared/schema/check-cwmp";
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? "sh " + path : std::string(); // sh: it need not be executable
}

// Runs command on the message written to a file; its exit status and output.
inline int runOn(const std::string& command, const std::string& soap, std::string* output)
{
    char file[] = "/tmp/cwmp-soap-XXXXXX";
    int fd = mkstemp(file);
    if (fd < 0)
        return -1;
    if (write(fd, soap.data(), soap.size()) != static_cast<ssize_t>(soap.size())) {
        close(fd);
        return -1;
    }
    close(fd);
    std::string cmd = command + " '" + file + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p))
        *output += buf;
    int status = p ? pclose(p) : -1;
    unlink(file);
    return status;
}

// Fails the test with the checker's words when soap is not well-formed or not valid.
inline void expectValidSoap(const std::string& soap, const std::string& what)
{
    std::string out;
    EXPECT_EQ(runOn("xmllint --noout", soap, &out), 0) << what << " is not well-formed:\n" << out << soap;
    std::string checker = schemaChecker();
    if (checker.empty())
        return; // a clone without the schema folder: well-formedness only
    out.clear();
    EXPECT_EQ(runOn(checker, soap, &out), 0) << what << " fails the CWMP schema:\n" << out << soap;
}
