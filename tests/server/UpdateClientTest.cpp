// The update-server client against the simulated server: the requests as
// the server received them, the reading of answers, the HTTP layer's
// failures and trace.
#include "FileFixtures.h"
#include "HTTPRequest.h"
#include "ServerRig.h"
#include "UpdateServerRequest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <thread>
#include <stdexcept>

using qbsim::server::Fault;
using qbsim::server::ParseFault;
using qbtest::LogCapture;
using qbtest::ServerRig;
using Builds = UpdateServerRequest::BuildMap;

namespace {

// Runs the action and returns the text of the std::runtime_error it throws, or "(nothing raised)"
// when it returns normally. An exception of any other type passes through and fails the test, so
// the expected texts below compare runtime errors' messages only.
std::string raised(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(nothing raised)";
}

// Shortens the low-speed period for the stalled-server cases.
class ShortStall {
public:
    // Copies the limits in force and changes only lowSpeedSeconds. It installs the copy through
    // the static setter, so every request made while this object lives uses the shorter period.
    explicit ShortStall(long seconds) : saved(HTTPRequest::GetLimits()) {
        HTTPRequest::Limits limits = saved;
        limits.lowSpeedSeconds = seconds;
        HTTPRequest::SetLimits(limits);
    }
    // Puts the saved limits back when the scope ends, also when an assertion leaves the test
    // early, so later tests start from the limits they had before.
    ~ShortStall() { HTTPRequest::SetLimits(saved); }

private:
    HTTPRequest::Limits saved;
};

// Four words of a fingerprint for the recovery request. The expected query shows each word sent as
// eight upper-case hex digits, joined by encoded spaces: 0x00000003 goes out as 00000003, and the
// whole value as 11111111%202222ABCD%2000000003%20FFFFFFFF.
const uint32_t kFingerprint[4] = {0x11111111, 0x2222ABCD, 0x00000003, 0xFFFFFFFF};

// Each test gets a fresh rig and simulated server, so answers and faults set in one test do not
// carry into the next.
class UpdateClient : public ::testing::Test {
protected:
    // The client methods take a const char*. Keeping the URL in the member keeps that pointer
    // valid through the call, where the c_str of the temporary from rig.Url() would not be. Each
    // call reassigns text, so a pointer from an earlier call is not to be held across the next.
    const char* url() {
        text = rig.Url();
        return text.c_str();
    }
    ServerRig rig;
    std::string text;
};

} // namespace

TEST_F(UpdateClient, QueryStringsAsTheServerReceivesThem) {
    struct Case {
        std::map<std::string, std::string> parameters;
        std::string target;
    };
    // Parameters come out in key order, as the map holds them, whatever order they are written in,
    // and each is followed by '&'. Values go out as given, so "A%20B" is not encoded again and the
    // '=' in "x=y" is not escaped. An empty map gives the bare path with no '?'.
    const Case cases[] = {
        {{}, "/cgi/u"},
        {{{"sn", "0000ABCD"}, {"op", "qu"}}, "/cgi/u?op=qu&sn=0000ABCD&"},
        {{{"fp", "A%20B"}, {"brief", "true"}}, "/cgi/u?brief=true&fp=A%20B&"},
        {{{"b", ""}, {"a", "x=y"}}, "/cgi/u?a=x=y&b=&"},
    };
    for (const Case& c : cases) {
        // get_request holds the whole URL as sent, including scheme, host and port, while the
        // server records only the target.
        HTTPResponse response = HTTPRequest::GET(rig.Url(), c.parameters);
        EXPECT_EQ(response.get_request(),
                  "http://127.0.0.1:" + std::to_string(rig.server.Port()) + c.target);
        EXPECT_EQ(response.get_status(), 200);
    }
    // The server saw one request per case, in the same order and with the same targets the client
    // reported.
    EXPECT_THAT(rig.Targets(), ::testing::ElementsAre(cases[0].target, cases[1].target,
                                                      cases[2].target, cases[3].target));
    // BuildUrl applies the same rule to any base without a server: here "U" with the two keys put
    // in order, op before rv.
    EXPECT_EQ(HTTPRequest::BuildUrl("U", {{"rv", "2"}, {"op", "hi"}}), "U?op=hi&rv=2&");
}

TEST_F(UpdateClient, RawSpaceIsRefusedBeforeAnythingIsSent) {
    // Nothing is encoded on the way: a raw space would make a broken request
    // line, and libcurl refuses the URL instead.
    EXPECT_EQ(raised([&] {
                  HTTPRequest::GET(rig.Url(), {{"v", "a b"}});
              }),
              "URL using bad/illegal format or missing URL");
    // The server's record is empty, so the refusal came before any request reached it.
    EXPECT_TRUE(rig.Targets().empty());
}

// One call of each kind against a table the server answers from. The recorded targets pin the
// exact query each client method builds, and the outputs show how each answer is read.
TEST_F(UpdateClient, SixRequestsAsTheServerReceivesThem) {
    // Keeps the build's bytes to compare with the payload GetBuild returns.
    const std::vector<uint8_t> file = rig.AddBuild("40F5849A", "12345", "1.4.2");
    // The token line answers ent_jwt for the serial. The fingerprint line maps the four words of
    // kFingerprint to that serial and to build 12345.
    rig.Table("token 40F5849A aa.bb.cc\n"
              "fingerprint 11111111 2222ABCD 00000003 FFFFFFFF 40F5849A 12345\n");
    std::string build, firmware, payload, token;
    Builds builds;
    uint32_t serial = 0, number = 0;
    // ping sends op=hi with rv=2, as the first recorded target shows.
    EXPECT_TRUE(UpdateServerRequest::ping(url()));
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(0x40F5849A, build, firmware, url()));
    // The final true goes out as no_cal=true. The firmware argument is the text QueryBuild has
    // just filled in.
    EXPECT_TRUE(UpdateServerRequest::GetBuild(0x40F5849A, firmware, build, payload, url(), true));
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(0x40F5849A, builds, url()));
    // The serial comes back read as hex (40F5849A) and the build as the number 12345.
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, serial, number, url()));
    EXPECT_TRUE(UpdateServerRequest::GetDeviceJWT(0x40F5849A, token, url()));
    EXPECT_THAT(rig.Targets(),
                ::testing::ElementsAre(
                    "/cgi/u?op=hi&rv=2&", "/cgi/u?op=qu&sn=40F5849A&",
                    "/cgi/u?bld=12345&fw=QB-HUB&no_cal=true&op=bird&sn=40F5849A&",
                    "/cgi/u?op=builds&sn=40F5849A&",
                    "/cgi/u?brief=true&fp=11111111%202222ABCD%2000000003%20FFFFFFFF&op=fix&",
                    "/cgi/u?json=false&op=ent_jwt&sn=40F5849A&"));
    EXPECT_EQ(build, "12345");
    EXPECT_EQ(firmware, "QB-HUB");
    EXPECT_EQ(builds, (Builds{{"12345", "1.4.2"}}));
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(number, 12345u);
    EXPECT_EQ(token, "aa.bb.cc");
    // The payload is the base64 text from the answer, not the decoded bytes, so it is compared
    // with the file encoded the same way.
    EXPECT_EQ(payload, qbsim::server::Base64(std::string(file.begin(), file.end())));
}

TEST_F(UpdateClient, PingAnswers) {
    struct Case {
        int status;
        std::string body;
        bool ok;
    };
    // Ok needs status 200 and a first non-empty line beginning with lower-case "ok". Leading blank
    // lines, a trailing "\r" and a tail such as "ay" are passed over. "OK", a first line of
    // "error" and a split "o\nk" fail.
    const Case cases[] = {
        {200, "ok", true},          {200, "okay\n", true},  {200, "\n\nok\n", true},
        {200, "ok\r\n", true},      {200, "OK\n", false},   {200, "error\nok\n", false},
        {200, "", false},           {200, "o\nk\n", false}, {500, "ok\n", false},
        {404, "not here\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body) + " " + std::to_string(c.status));
        // Replaces the answer for op=hi on each pass, so only the current case is served.
        rig.server.SetAnswer("hi", c.status, c.body);
        EXPECT_EQ(UpdateServerRequest::ping(url()), c.ok);
    }
}

TEST_F(UpdateClient, FailuresLeaveOneTraceLine) {
    // Captures the DEBUG_ServerComm trace for as long as the object lives.
    LogCapture log(DEBUG_ServerComm);
    rig.server.SetAnswer("hi", 500, "down\n");
    EXPECT_FALSE(UpdateServerRequest::ping(url()));
    rig.server.SetAnswer("qu", 503, "busy\n");
    // Both outputs start as "keep" to show that a failed QueryBuild writes neither of them.
    std::string build = "keep", firmware = "keep";
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(1, build, firmware, url()));
    // Status 200 but a first line of "OK": the upper case alone makes the list request fail.
    rig.server.SetAnswer("builds", 200, "OK\n1;1.2.3\n");
    Builds builds{{"stale", "1.0.0"}};
    // 0xABCD goes out as sn=0000ABCD, padded to eight hex digits, as the trace line checked below
    // expects.
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(0xABCD, builds, url()));
    EXPECT_TRUE(builds.empty()); // emptied before asking
    EXPECT_EQ(build, "keep");
    EXPECT_EQ(firmware, "keep");

    std::string text = log.text();
    // The GET and receive lines are in the same package: pick the failures out.
    EXPECT_NE(text.find("PING ==> [500] [down\n]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("QueryBuild ==> [503] [busy\n]\n"), std::string::npos) << text;
    // A failed list request is traced with the full URL it asked, not with the answer it got.
    EXPECT_NE(text.find("ServerCommClass: GetBuildList failed [" + rig.Url() +
                        "?op=builds&sn=0000ABCD&]\n"),
              std::string::npos)
        << text;

    // Below HTTP: the GET's error text.
    rig.server.SetRefusing(true);
    std::string payload = "keep";
    // With the server refusing connections, GET raises instead of answering. GetBuild turns that
    // into false, leaves the payload as it was and traces libcurl's error text.
    EXPECT_FALSE(UpdateServerRequest::GetBuild(1, "fw", "1", payload, url(), false));
    EXPECT_EQ(payload, "keep");
    EXPECT_NE(log.text().find("GetBuild ==> [Couldn't connect to server]\n"), std::string::npos)
        << log.text();
}

TEST_F(UpdateClient, QueryBuildAnswers) {
    struct Case {
        std::string body;
        bool ok;
        std::string build;
        std::string firmware;
    };
    // Blank lines between fields are skipped, and the firmware field is cut at its first "\r". A
    // missing field leaves that output as it was while the call still succeeds. Any first line
    // other than "ok" fails and writes nothing.
    const Case cases[] = {
        {"ok\n12345\nFW-A\n", true, "12345", "FW-A"},
        {"ok\n\n12345\n\n\nFW-A", true, "12345", "FW-A"},
        {"ok\r\n12345\r\nFW-A\r\n", true, "12345\r", "FW-A"}, // only line 3 is cut
        {"ok\n12345\nFW A\rjunk\n", true, "12345", "FW A"},
        {"ok\n12345\n", true, "12345", "before"},
        {"ok\n", true, "before", "before"},
        {"no\n12345\nFW-A\n", false, "before", "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        rig.server.SetAnswer("qu", 200, c.body);
        // Both outputs start as "before" so the cases can tell a field left alone from one that
        // was written.
        std::string build = "before", firmware = "before";
        EXPECT_EQ(UpdateServerRequest::QueryBuild(0x40F5849A, build, firmware, url()), c.ok);
        EXPECT_EQ(build, c.build);
        EXPECT_EQ(firmware, c.firmware);
    }
}

TEST_F(UpdateClient, GetBuildAnswers) {
    struct Case {
        std::string body;
        bool ok;
        std::string payload;
    };
    // The payload is the first non-empty line after "ok", and later lines are ignored. A bare "ok"
    // still succeeds and sets the payload to the empty string. A failed answer leaves the payload
    // untouched.
    const Case cases[] = {
        {"ok\nQUJD\n", true, "QUJD"},
        {"ok\n\nQUJD\nmore\n", true, "QUJD"},
        {"ok\nQUJD\r\n", true, "QUJD\r"}, // a carriage return stays: not base64
        {"ok\n", true, ""},
        {"error\nQUJD\n", false, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        rig.server.SetAnswer("bird", 200, c.body);
        std::string payload = "before";
        EXPECT_EQ(UpdateServerRequest::GetBuild(1, "fw", "2", payload, url(), false), c.ok);
        EXPECT_EQ(payload, c.payload);
    }
}

TEST_F(UpdateClient, GetBuildListAnswers) {
    struct Case {
        std::string body;
        bool ok;
        Builds builds;
    };
    // Each line splits at ';' into build and version; a third field is ignored, and a repeated
    // build keeps its first version. A bare number gets an empty version, while lines such as "x"
    // and ";;;" give no entry. The first case turns five lines after "ok" into three entries.
    const Case cases[] = {
        {"ok\n12345;1.2.3\n12350;1.10.0\nx\n12351\n",
         true,
         {{"12345", "1.2.3"}, {"12350", "1.10.0"}, {"12351", ""}}},
        {"ok\r\n12345;1.2.3;beta\r\n12345;9.9.9\r\n", true, {{"12345", "1.2.3"}}},
        {"ok\n12;\n1;2\n;;;\n", true, {{"12", ""}, {"1", "2"}}},
        {"ok\n", true, {}},
        {"nope\n12345;1.2.3\n", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        rig.server.SetAnswer("builds", 200, c.body);
        // The stale entry never survives, so the map is emptied before the answer is read, on
        // success and failure alike.
        Builds builds{{"old", "0.0.1"}};
        EXPECT_EQ(UpdateServerRequest::GetBuildList(0x40F5849A, builds, url()), c.ok);
        EXPECT_EQ(builds, c.builds);
    }

    // A second capture, holding only the trace of the request below.
    LogCapture log(DEBUG_ServerComm);
    rig.server.SetAnswer("builds", 200, "ok\n12345;1.2.3\nx\n12345678901;1.2.3-longer-text\n");
    Builds builds;
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(1, builds, url()));
    const std::string text = log.text();
    // Each accepted entry leaves two trace lines: the raw text, then the two fields, each shown to
    // at most ten characters. For example, "12345678901" appears as "1234567890" and
    // "1.2.3-longer-text" as "1.2.3-long".
    EXPECT_NE(text.find("GetBuildList processing entry: [12345;1.2.3]\n"
                        "GetBuildList [12345][1.2.3]\n"
                        "GetBuildList processing entry: [12345678901;1.2.3-longer-text]\n"
                        "GetBuildList [1234567890][1.2.3-long]\n"),
              std::string::npos)
        << text;
    // The "x" line leaves no trace at all, not even as an entry being processed.
    EXPECT_EQ(text.find("[x]"), std::string::npos);
}

TEST_F(UpdateClient, GetRecoveryInfoAnswers) {
    struct Case {
        std::string body;
        bool ok;
        uint32_t serial;
        uint32_t build;
    };
    // The serial is read as hex in either case. The build takes its base from its prefix: "0x10"
    // is 16, "010" is octal 8 and "12345" is decimal. A missing line leaves the output at its
    // starting value (5 or 7), and the call still succeeds.
    const Case cases[] = {
        {"ok\n40F5849A\n0x10\n", true, 0x40F5849A, 16},
        {"ok\n40f5849a\n010\n", true, 0x40F5849A, 8},
        {"ok\n40F5849A\n12345\n", true, 0x40F5849A, 12345},
        {"ok\n40F5849A\n", true, 0x40F5849A, 7},
        {"ok\n", true, 5, 7},
        {"error\n40F5849A\n16\n", false, 5, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        rig.server.SetAnswer("fix", 200, c.body);
        uint32_t serial = 5, build = 7;
        EXPECT_EQ(UpdateServerRequest::GetRecoveryInfo(kFingerprint, serial, build, url()), c.ok);
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(build, c.build);
    }
    LogCapture log(DEBUG_ServerComm);
    rig.server.SetAnswer("fix", 200, "ok\n40F5849A\n");
    uint32_t serial = 0, build = 0;
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(kFingerprint, serial, build, url()));
    // The trace shows the three lines as read, with the missing build as an empty field.
    EXPECT_NE(log.text().find("GetRecoveryInfo [ok][40F5849A][]\n"), std::string::npos)
        << log.text();
}

TEST_F(UpdateClient, GetDeviceJWTAnswers) {
    struct Case {
        std::string body;
        bool ok;
        std::string token;
    };
    // The cases show what passes as a token. Three or more dot-separated parts such as aa.bb.cc
    // pass; an empty part from a doubled dot is dropped, and a trailing "\r" is removed. Two
    // parts, a one-character part, a missing line or a failed first line leave the token as it
    // was.
    const Case cases[] = {
        {"ok\naa.bb.cc\n", true, "aa.bb.cc"},
        {"ok\naa.bb.cc\r\n", true, "aa.bb.cc"},
        {"ok\naa..bb.cc\n", true, "aa.bb.cc"},
        {"ok\neyJh.eyJi.c2ln.more\n", true, "eyJh.eyJi.c2ln.more"},
        {"ok\naa.b.cc\n", false, "before"},
        {"ok\naa.bb\n", false, "before"},
        {"ok\naa.bb.c\n", false, "before"},
        {"ok\nab\n", false, "before"},
        {"ok\n", false, "before"},
        {"fail\naa.bb.cc\n", false, "before"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        rig.server.SetAnswer("ent_jwt", 200, c.body);
        std::string token = "before";
        EXPECT_EQ(UpdateServerRequest::GetDeviceJWT(0x40F5849A, token, url()), c.ok);
        EXPECT_EQ(token, c.token);
    }
}

TEST_F(UpdateClient, StatusOtherThan200IsAnAnswerNotAnError) {
    // A path the server does not serve gives 404 as an ordinary response, not an exception. GET
    // raises only for failures below HTTP.
    HTTPResponse response = HTTPRequest::GET(
        "http://127.0.0.1:" + std::to_string(rig.server.Port()) + "/elsewhere", {{"op", "hi"}});
    EXPECT_EQ(response.get_status(), 404);
    rig.server.SetAnswer("hi", 503, "try later\n");
    // The status and body of a non-200 answer come back unchanged.
    response = HTTPRequest::GET(rig.Url(), {{"op", "hi"}});
    EXPECT_EQ(response.get_status(), 503);
    EXPECT_EQ(response.get_response(), "try later\n");
}

TEST_F(UpdateClient, ReceiveTrace) {
    LogCapture log(DEBUG_ServerComm);
    rig.server.SetAnswer("hi", 200, "ok\nhello\n");
    HTTPResponse response = HTTPRequest::GET(rig.Url(), {{"op", "hi"}});
    EXPECT_EQ(response.get_response(), "ok\nhello\n");
    // Short chunks are padded to the 100 places of the field; the eight
    // places after the counts hold the response's address.
    const std::string expected = "GET(" + rig.Url() + "?op=hi&)\n" +
                                 "rcv_data called (..., 1, 9, ........) [" + std::string(91, ' ') +
                                 "ok\nhello\n]\nrcv_data returns 9\n";
    const std::string text = log.text();
    // Checks equal lengths first, so the substr calls below stay within the captured text.
    ASSERT_EQ(text.size(), expected.size()) << text;
    // The address differs from run to run. The text is therefore compared in three pieces around
    // it, and the middle eight characters are only checked to be upper-case hex digits.
    const size_t at = expected.find("........");
    EXPECT_EQ(text.substr(0, at), expected.substr(0, at));
    EXPECT_EQ(text.substr(at, 8).find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(text.substr(at + 8), expected.substr(at + 8));

    // A long chunk shows its first 100 characters only.
    std::string body = "ok\n" + std::string(500, 'A') + "\n";
    rig.server.SetAnswer("hi", 200, body);
    // A fresh capture, so the search sees only this request's trace.
    LogCapture again(DEBUG_ServerComm);
    EXPECT_EQ(HTTPRequest::GET(rig.Url(), {{"op", "hi"}}).get_response(), body);
    // The field keeps the first 100 characters: "ok\n" takes 3 of them, leaving 97 'A's.
    EXPECT_NE(again.text().find("[ok\n" + std::string(97, 'A') + "]\n"), std::string::npos);
}

TEST_F(UpdateClient, BodyInSeveralPiecesArrivesWholeAndInOrder) {
    std::string body = "ok\n";
    // Twenty thousand lines of the form "n;1.2.m" make a body that cannot arrive in one piece.
    for (int i = 0; i < 20000; ++i) {
        body += std::to_string(i) + ";1.2." + std::to_string(i % 300) + "\n";
    }
    rig.server.SetAnswer("builds", 200, body);
    // The slow fault pauses between the pieces the server sends, so the client's receive callback
    // runs more than once.
    rig.server.SetFault(ParseFault("builds:slow=200"));
    LogCapture log(DEBUG_ServerComm);
    HTTPResponse response = HTTPRequest::GET(rig.Url(), {{"op", "builds"}});
    EXPECT_EQ(response.get_response(), body);
    // At least one pause between pieces: at least two calls.
    const std::string text = log.text();
    size_t calls = 0;
    // Counts every occurrence of the callback's trace line, starting each search one past the
    // previous hit.
    for (size_t at = text.find("rcv_data called"); at != std::string::npos;
         at = text.find("rcv_data called", at + 1)) {
        ++calls;
    }
    EXPECT_GE(calls, 2u);
}

TEST_F(UpdateClient, FailuresBelowHttpRaiseLibcurlsText) {
    struct Case {
        std::string fault; // empty: nobody listening
        std::string text;
    };
    // libcurl's own texts for a closed port, for a connection cut before the promised length, and
    // for a server that stops sending.
    const Case cases[] = {
        {"", "Couldn't connect to server"},
        {"hi:truncate", "Transferred a partial file"},
        {"hi:stall", "Timeout was reached"},
    };
    // With the low-speed period cut to one second, the stalled case ends after about a second.
    ShortStall stall(1);
    rig.server.SetAnswer("hi", 200, "ok\n" + std::string(1000, 'x') + "\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Clears the faults of the previous case first, so each case sees only its own.
        rig.server.ClearFaults();
        rig.server.SetRefusing(c.fault.empty());
        if (!c.fault.empty()) {
            rig.server.SetFault(ParseFault(c.fault));
        }
        EXPECT_EQ(raised([&] { HTTPRequest::GET(rig.Url(), {{"op", "hi"}}); }), c.text);
    }
}

namespace {

// A key and a certificate for 127.0.0.1 that nobody vouches for.
void sSelfSigned(const std::string& certPath, const std::string& keyPath) {
    // A P-256 EC key, used both to sign and as the certificate's public key.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509* cert = X509_new();
    // Serial 1, valid from a minute in the past to an hour ahead, so the certificate is already
    // current when the client checks it.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    // The common name is the address the client dials, so the name matches it.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject, signed with its own key: a self-signed certificate.
    X509_set_issuer_name(cert, name);
    // An ASSERT in this void helper returns from the helper only, not from the calling test.
    ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
    FILE* out = fopen(certPath.c_str(), "w");
    PEM_write_X509(out, cert);
    fclose(out);
    out = fopen(keyPath.c_str(), "w");
    PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(out);
    // Both objects are freed once written; the server loads the PEM files from disk.
    X509_free(cert);
    EVP_PKEY_free(key);
}

} // namespace

TEST(UpdateClientTls, PeerIsVerified) {
    // A server whose certificate no authority signed: the tool refuses to
    // take firmware from it.
    qbtest::TempDir dir;
    sSelfSigned(dir / "cert.pem", dir / "key.pem");
    httplib::SSLServer server((dir / "cert.pem").c_str(), (dir / "key.pem").c_str());
    ASSERT_TRUE(server.is_valid());
    bool asked = false;
    server.Get("/cgi/u", [&](const httplib::Request&, httplib::Response& response) {
        asked = true;
        response.set_content("ok\n", "text/plain");
    });
    // Binds a free port on the loopback address and returns it, or a value of zero or less when
    // binding fails.
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    // listen_after_bind blocks, so it runs on its own thread until stop is called.
    std::thread serving([&] { server.listen_after_bind(); });
    // Waits until the server is running, so the request below does not race the start of
    // listening.
    while (!server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/cgi/u";
    // GET raises libcurl's certificate verification error.
    EXPECT_EQ(raised([&] {
                  HTTPRequest::GET(url, {{"op", "hi"}});
              }),
              "SSL peer certificate or SSH remote key was not OK");
    // ping reports the same failure as false instead of raising.
    EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
    // stop makes listen_after_bind return, which lets the join finish.
    server.stop();
    serving.join();
    // The handler never ran: the handshake failed before any request reached the server.
    EXPECT_FALSE(asked);
}
