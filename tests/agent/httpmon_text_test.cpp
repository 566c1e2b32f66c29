/* The text side of an HTTP check: requests byte for byte, status lines, locations. */
#include "httpmon_text.cpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace std::string_literals;

/* --- the request ----------------------------------------------------------------------------- */

static std::string request(int method, const char* post = nullptr, const char* agent = nullptr,
                           const char* user = nullptr, const char* password = nullptr) {
    heap_text made(make_http_request("www.example.org", "/a?b=c d", method, post,
                                     const_cast<char*>(agent), const_cast<char*>(user),
                                     const_cast<char*>(password)));
    return made.get();
}

TEST(make_http_request, get_is_what_is_not_post_or_head) {
    for (int method : {0, 3, -1, 99}) {
        EXPECT_EQ("GET /a?b=c d HTTP/1.0\r\nUser-Agent: (null)\r\nConnection: close\r\n"
                  "Host: www.example.org\r\n\r\n",
                  request(method));
    }
}

TEST(make_http_request, post_and_head_without_data) {
    EXPECT_EQ("POST /a?b=c d HTTP/1.0\r\nUser-Agent: (null)\r\nConnection: close\r\n"
              "Host: www.example.org\r\n\r\n",
              request(1));
    EXPECT_EQ("HEAD /a?b=c d HTTP/1.0\r\nUser-Agent: (null)\r\nConnection: close\r\n"
              "Host: www.example.org\r\n\r\n",
              request(2));
}

TEST(make_http_request, a_user_agent_stands_as_it_is_given) {
    EXPECT_EQ("GET /a?b=c d HTTP/1.0\r\nUser-Agent: me/1\r\nConnection: close\r\n"
              "Host: www.example.org\r\n\r\n",
              request(0, nullptr, "me/1"));
}

TEST(make_http_request, data_is_sent_with_any_method) {
    EXPECT_EQ("GET /a?b=c d HTTP/1.0\r\nUser-Agent: (null)\r\nConnection: close\r\n"
              "Host: www.example.org\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 7\r\n\r\nx=1&y=2",
              request(0, "x=1&y=2"));
    EXPECT_EQ("POST /a?b=c d HTTP/1.0\r\nUser-Agent: (null)\r\nConnection: close\r\n"
              "Host: www.example.org\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 0\r\n\r\n",
              request(1, ""));
}

TEST(make_http_request, credentials_need_user_and_password) {
    EXPECT_EQ("GET /a?b=c d HTTP/1.0\r\nUser-Agent: (null)\r\nConnection: close\r\n"
              "Host: www.example.org\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n",
              request(0, nullptr, nullptr, "Aladdin", "open sesame"));
    EXPECT_EQ(request(0), request(0, nullptr, nullptr, "Aladdin", nullptr));
    EXPECT_EQ(request(0), request(0, nullptr, nullptr, nullptr, "open sesame"));
    EXPECT_EQ("HEAD /a?b=c d HTTP/1.0\r\nUser-Agent: (null)\r\nConnection: close\r\n"
              "Host: www.example.org\r\nAuthorization: Basic Og==\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1\r\n\r\nz",
              request(2, "z", nullptr, "", ""));
}

static std::string encoded(const std::string& bytes) {
    return heap_text(base64(bytes.data(), bytes.size())).get();
}

TEST(base64, pads_what_is_no_multiple_of_three) {
    EXPECT_EQ("", encoded(""));
    EXPECT_EQ("Zg==", encoded("f"));
    EXPECT_EQ("Zm8=", encoded("fo"));
    EXPECT_EQ("Zm9v", encoded("foo"));
    EXPECT_EQ("Zm9vYg==", encoded("foob"));
    EXPECT_EQ("Zm9vYmE=", encoded("fooba"));
    EXPECT_EQ("Zm9vYmFy", encoded("foobar"));
}

TEST(base64, takes_any_byte) {
    EXPECT_EQ("/////w==", encoded("\xff\xff\xff\xff"));
    EXPECT_EQ("+/8=", encoded("\xfb\xff"));
    EXPECT_EQ("AAAA", encoded("\0\0\0"s));
    std::string all;
    for (int i = 0; i < 256; i++) {
        all += static_cast<char>(i);
    }
    EXPECT_EQ(344u, encoded(all).size());
}

/* --- the status line ------------------------------------------------------------------------- */

struct judged_line {
    int code;
    std::string info, line;
    bool operator==(const judged_line&) const = default;
};

static std::ostream& operator<<(std::ostream& out, const judged_line& j) {
    return out << j.code << " \"" << j.info << "\" \"" << j.line << '"';
}

static judged_line status(const std::string& response) {
    std::unique_ptr<char[]> info(new char[ADD_INFO_SIZE]());
    std::unique_ptr<char[]> line(new char[STATUS_LINE_SIZE]);
    int code = get_status_code(response.c_str(), info.get(), line.get());
    return {code, info.get(), line.get()};
}

TEST(get_status_code, three_digits_behind_the_first_blank) {
    EXPECT_EQ((judged_line{200, "", "HTTP/1.1 200 OK"}), status("HTTP/1.1 200 OK\r\nA: b\r\n\r\n"));
    EXPECT_EQ((judged_line{404, "", "HTTP/1.0 404 Not Found"}), status("HTTP/1.0 404 Not Found\n"));
    EXPECT_EQ((judged_line{204, "", "HTTP/1.0 204"}), status("HTTP/1.0 204"));
    EXPECT_EQ((judged_line{999, "", "x 999"}), status("x 999\r"));
    EXPECT_EQ((judged_line{301, "", " 301"}), status(" 301"));
    EXPECT_EQ((judged_line{200, "", "HTTP/1.1 200OK"}), status("HTTP/1.1 200OK"));
}

TEST(get_status_code, other_numbers_of_digits) {
    for (const char* line :
         {"HTTP/1.1 2000 OK", "HTTP/1.1 20 OK", "HTTP/1.1 ", "HTTP/1.1  200 OK", "HTTP/1.1 OK 200",
          "HTTP/1.1 -200 OK", "HTTP/1.1 +20 OK", "HTTP/1.1 2 0 0", "HTTP/1.1 0x1 OK"}) {
        EXPECT_EQ((judged_line{0, "HTTP CRITICAL Invalid Status code ("s + line + ")", line}),
                  status(line + "\r\n"s));
    }
}

TEST(get_status_code, lines_without_a_blank) {
    for (const char* line : {"", "HTTP/1.1", "HTTP/1.1\t200\tOK", "200"}) {
        EXPECT_EQ((judged_line{0, "HTTP CRITICAL Invalid Status Line ("s + line + ")", line}),
                  status(line + "\r\n 200"s));
    }
    EXPECT_EQ((judged_line{0, "HTTP CRITICAL Invalid Status Line ()", ""}), status(""));
    EXPECT_EQ((judged_line{0, "HTTP CRITICAL Invalid Status Line ()", ""}), status("\0 200"s));
}

TEST(get_status_code, a_line_may_have_255_characters) {
    std::string line = "HTTP/1.1 200 " + std::string(242, 'x');
    ASSERT_EQ(255u, line.size());
    EXPECT_EQ((judged_line{200, "", line}), status(line + "\r\n"));
    EXPECT_EQ((judged_line{200, "", line}), status(line));
    EXPECT_EQ((judged_line{0, "HTTP CRITICAL Invalid Status Line (" + line + ")", line}),
              status(line + "y\r\n"));
    EXPECT_EQ((judged_line{0, "HTTP CRITICAL Invalid Status Line (" + line + ")", line}),
              status(line + std::string(100000, 'y')));
}

TEST(get_status_code, code_000_fails_without_words) {
    EXPECT_EQ((judged_line{0, "", "HTTP/1.1 000 Nothing"}), status("HTTP/1.1 000 Nothing\r\n"));
}

/* --- locations ------------------------------------------------------------------------------- */

struct target {
    int ssl = -1;
    std::string host = {}, port = {}, url = {}, info = {};
    bool operator==(const target&) const = default;
};

static std::ostream& operator<<(std::ostream& out, const target& t) {
    return out << t.ssl << " " << t.host << ":" << t.port << t.url << " [" << t.info << "]";
}

/* The current target is example.org:80/a/b, plain, unless a test says otherwise. */
static struct {
    std::string host = "example.org", url = "/a/b";
    int port = 80, ssl = 0;
} const DEFAULT_CURRENT;
static auto current = DEFAULT_CURRENT;

static target redirected_by(const std::string& headers) {
    std::unique_ptr<char[]> info(new char[ADD_INFO_SIZE]);
    strcpy(info.get(), "old text");
    heap_text host(strdup(current.host.c_str())), url(strdup(current.url.c_str()));
    heap_text data(static_cast<char*>(malloc(headers.size() + 1)));
    memcpy(data.get(), headers.c_str(), headers.size() + 1);
    char line[] = "HTTP/1.1 302 Found";
    int ssl = current.ssl;
    char *new_host = nullptr, *new_url = nullptr, *new_port = nullptr;
    int found = get_redir(host.get(), url.get(), current.port, data.get(), headers.size(), line,
                          &ssl, &new_host, &new_url, &new_port, info.get());
    if (!found) {
        EXPECT_EQ(current.ssl, ssl);
        EXPECT_EQ(nullptr, new_host);
        EXPECT_EQ(nullptr, new_url);
        EXPECT_EQ(nullptr, new_port);
        return {.info = info.get()};
    }
    target t{ssl, new_host, new_port, new_url, info.get()};
    free(new_host);
    free(new_url);
    free(new_port);
    return t;
}

static target redirected_to(const std::string& location) {
    return redirected_by("HTTP/1.1 302 Found\r\nServer: x\r\nLocation: " + location +
                         "\r\nA: b\r\n\r\n");
}

class get_redirection : public testing::Test {
    void SetUp() override { current = DEFAULT_CURRENT; }
};

TEST_F(get_redirection, scheme_host_port_and_path) {
    EXPECT_EQ((target{0, "h-1.example", "8080", "/x/y?z=1&a=%20#f", ""}),
              redirected_to("http://h-1.example:8080/x/y?z=1&a=%20#f"));
    EXPECT_EQ((target{1, "h", "8443", "/x", ""}), redirected_to("https://h:8443/x"));
    /* One of two slashes goes, as a path behind a host is taken without its own. */
    EXPECT_EQ((target{1, "h", "443", "/x", ""}), redirected_to("https://h:443//x"));
}

TEST_F(get_redirection, scheme_host_and_path) {
    EXPECT_EQ((target{0, "h", "80", "/x", ""}), redirected_to("http://h/x"));
    EXPECT_EQ((target{1, "h", "443", "/x", ""}), redirected_to("https://h/x"));
    current.ssl = 1;
    EXPECT_EQ((target{0, "h", "80", "/x", ""}), redirected_to("http://h/x"));
}

TEST_F(get_redirection, scheme_host_and_port) {
    EXPECT_EQ((target{0, "h", "8080", "/", ""}), redirected_to("http://h:8080"));
    EXPECT_EQ((target{1, "h", "8443", "/", ""}), redirected_to("https://h:8443/"));
    EXPECT_EQ((target{0, "h", "8080", "/", ""}), redirected_to("http://h:8080?lost"));
    EXPECT_EQ((target{0, "h", "80", "/", ""}), redirected_to("http://h:00080/"));
}

TEST_F(get_redirection, scheme_and_host) {
    EXPECT_EQ((target{0, "h", "80", "/", ""}), redirected_to("http://h"));
    EXPECT_EQ((target{1, "h", "443", "/", ""}), redirected_to("https://h/"));
    EXPECT_EQ((target{0, "h", "80", "/", ""}), redirected_to("http://h?lost=1"));
    EXPECT_EQ((target{0, "h", "80", "/", ""}), redirected_to("http://h:/lost"));
    EXPECT_EQ((target{0, "user", "80", "/", ""}), redirected_to("http://user@h/lost"));
}

TEST_F(get_redirection, a_path) {
    EXPECT_EQ((target{0, "example.org", "80", "/x", ""}), redirected_to("/x"));
    EXPECT_EQ((target{0, "example.org", "80", "//other/x", ""}), redirected_to("//other/x"));
    current.ssl = 1;
    current.port = 8443;
    EXPECT_EQ((target{1, "example.org", "8443", "/x", ""}), redirected_to("/x"));
}

TEST_F(get_redirection, a_path_relative_to_the_directory) {
    EXPECT_EQ((target{0, "example.org", "80", "/a/page2", ""}), redirected_to("page2"));
    EXPECT_EQ((target{0, "example.org", "80", "/a/?q", ""}), redirected_to("?q"));
    EXPECT_EQ((target{0, "example.org", "80", "/a/../x", ""}), redirected_to("../x"));
    current.url = "/a/b/";
    EXPECT_EQ((target{0, "example.org", "80", "/a/b/page2", ""}), redirected_to("page2"));
    current.url = "/";
    EXPECT_EQ((target{0, "example.org", "80", "/page2", ""}), redirected_to("page2"));
    current.url = "/a?x=/b/c";
    EXPECT_EQ((target{0, "example.org", "80", "/a?x=/b/page2", ""}), redirected_to("page2"));
}

TEST_F(get_redirection, a_current_url_without_a_leading_slash_counts_as_one_with_it) {
    current.url = "b";
    EXPECT_EQ((target{0, "example.org", "80", "/page2", ""}), redirected_to("page2"));
    current.url = "";
    EXPECT_EQ((target{0, "example.org", "80", "/page2", ""}), redirected_to("page2"));
    current.url = "a/b";
    EXPECT_EQ((target{0, "example.org", "80", "/a/page2", ""}), redirected_to("page2"));
}

TEST_F(get_redirection, tls_is_lower_case_https_and_nothing_else) {
    EXPECT_EQ((target{0, "h", "80", "/x", ""}), redirected_to("HTTPS://h/x"));
    EXPECT_EQ((target{0, "h", "443", "/x", ""}), redirected_to("Https://h:443/x"));
    EXPECT_EQ((target{0, "h", "80", "/x", ""}), redirected_to("sptth://h/x"));
}

TEST_F(get_redirection, what_is_no_http_url_counts_as_a_path) {
    EXPECT_EQ((target{0, "example.org", "80", "/a/ftp://h/x", ""}), redirected_to("ftp://h/x"));
    EXPECT_EQ((target{0, "example.org", "80", "/a/http:///x", ""}), redirected_to("http:///x"));
    EXPECT_EQ((target{0, "example.org", "80", "/a/http://", ""}), redirected_to("http://[::1]/"));
    EXPECT_EQ((target{0, "example.org", "80", "/a/httpss://h/", ""}), redirected_to("httpss://h/"));
    EXPECT_EQ((target{0, "example.org", "80", "/a/http", ""}), redirected_to("http"));
}

TEST_F(get_redirection, a_path_ends_where_no_url_goes_on) {
    EXPECT_EQ((target{0, "h", "80", "/x", ""}), redirected_to("http://h/x y"));
    EXPECT_EQ((target{0, "example.org", "80", "/x", ""}), redirected_to("/x\"y"));
    EXPECT_EQ((target{0, "example.org", "80", "/caf", ""}), redirected_to("/caf\xc3\xa9"));
}

TEST_F(get_redirection, characters_of_hosts_and_paths) {
    const std::string host_marks = "-.", path_marks = "-_.!~*'();/?:@&=+$,%#";
    for (int i = 1; i < 256; i++) {
        const char c = static_cast<char>(i);
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        const std::string text = "a"s + c + "c";
        const std::string path = plain || path_marks.find(c) != std::string::npos ? text : "a";
        EXPECT_EQ((target{0, "example.org", "80", "/" + path, ""}), redirected_to("/" + text)) << i;
        EXPECT_EQ((target{0, "h", "80", "/" + path, ""}), redirected_to("http://h/" + text)) << i;
        if (c != '/') {
            const std::string host = plain || host_marks.find(c) != std::string::npos ? text : "a";
            EXPECT_EQ((target{0, host, "80", host == text ? "/x" : "/", ""}),
                      redirected_to("http://" + text + "/x"))
                << i;
        }
    }
}

TEST_F(get_redirection, locations_that_cannot_be_read) {
    EXPECT_EQ((target{.info = "HTTP UNKNOWN - Could not parse redirect location - \"/x\"\n"}),
              redirected_to("\"/x\""));
    EXPECT_EQ((target{.info = "HTTP UNKNOWN - Could not parse redirect location - <x>\n"}),
              redirected_to("<x>"));
    std::string text = redirected_to("\"" + std::string(10000, 'x')).info;
    EXPECT_EQ("HTTP UNKNOWN - Could not parse redirect location - \"" + std::string(4043, 'x'),
              text);
    EXPECT_EQ(ADD_INFO_SIZE - 1, text.size());
}

TEST_F(get_redirection, ports) {
    EXPECT_EQ((target{0, "h", "65535", "/x", ""}), redirected_to("http://h:65535/x"));
    EXPECT_EQ((target{0, "h", "0", "/x", ""}), redirected_to("http://h:0/x"));
    EXPECT_EQ((target{0, "h", "-5", "/x", ""}), redirected_to("http://h:-5/x"));
    for (const char* port : {"65536", "70000", "999999"}) {
        EXPECT_EQ((target{.info = "HTTP UNKNOWN - Redirection to port above 65535 - "
                                  "http://example.org:80/a/b"}),
                  redirected_to("http://h:"s + port + "/x"));
    }
    EXPECT_EQ((target{.info = "HTTP UNKNOWN - Redirection to port above 65535 - "
                              "https://example.org:80/a/b"}),
              redirected_to("https://h:70000"));
    current.port = 70000;
    EXPECT_EQ((target{.info = "HTTP UNKNOWN - Redirection to port above 65535 - "
                              "http://example.org:70000/a/b"}),
              redirected_to("/x"));
    EXPECT_EQ((target{.info = "HTTP WARNING - redirection creates an infinite loop - "
                              "http://example.org:70000/a/b\n"}),
              redirected_to("/a/b"));
    current = DEFAULT_CURRENT;
    /* Six digits are read; then nothing but the host and the port is left of the URL. */
    EXPECT_EQ((target{0, "h", "4", "/", ""}), redirected_to("http://h:0000048/x"));
}

TEST_F(get_redirection, a_location_that_leads_back) {
    const target loop = {.info = "HTTP WARNING - redirection creates an infinite loop - "
                                 "http://example.org:80/a/b\n"};
    EXPECT_EQ(loop, redirected_to("http://example.org/a/b"));
    EXPECT_EQ(loop, redirected_to("http://example.org:80/a/b"));
    EXPECT_EQ(loop, redirected_to("/a/b"));
    EXPECT_EQ(loop, redirected_to("b"));
    current.url = "a/b";
    EXPECT_EQ(loop, redirected_to("/a/b"));
    EXPECT_EQ(loop, redirected_to("b"));
    EXPECT_EQ(loop, redirected_to("http://example.org/a/b"));
    current.url = "/";
    EXPECT_EQ((target{.info = "HTTP WARNING - redirection creates an infinite loop - "
                              "http://example.org:80/\n"}),
              redirected_to("http://example.org"));
    current.url = "";
    EXPECT_EQ((target{.info = "HTTP WARNING - redirection creates an infinite loop - "
                              "http://example.org:80/\n"}),
              redirected_to("http://example.org/"));
}

TEST_F(get_redirection, the_loop_text_names_the_scheme_of_the_location_or_the_one_in_force) {
    EXPECT_EQ((target{.info = "HTTP WARNING - redirection creates an infinite loop - "
                              "https://example.org:80/a/b\n"}),
              redirected_to("https://example.org:80/a/b"));
    EXPECT_EQ((target{.info = "HTTP WARNING - redirection creates an infinite loop - "
                              "HTTP://example.org:80/a/b\n"}),
              redirected_to("HTTP://example.org/a/b"));
    current.ssl = 1;
    current.port = 443;
    EXPECT_EQ((target{.info = "HTTP WARNING - redirection creates an infinite loop - "
                              "https://example.org:443/a/b\n"}),
              redirected_to("b"));
    current.url = "/a/http://";
    EXPECT_EQ((target{.info = "HTTP WARNING - redirection creates an infinite loop - "
                              "https://example.org:443/a/http://\n"}),
              redirected_to("/a/http://"));
}

TEST_F(get_redirection, another_host_port_or_path_is_no_loop) {
    EXPECT_EQ((target{1, "example.org", "443", "/a/b", ""}),
              redirected_to("https://example.org/a/b"));
    EXPECT_EQ((target{0, "Example.org", "80", "/a/b", ""}),
              redirected_to("http://Example.org/a/b"));
    EXPECT_EQ((target{0, "example.org", "80", "/a/B", ""}), redirected_to("/a/B"));
    EXPECT_EQ((target{0, "example.org", "81", "/a/b", ""}),
              redirected_to("http://example.org:81/a/b"));
}

TEST_F(get_redirection, the_name_in_any_case_right_before_its_colon) {
    const target x = {0, "example.org", "80", "/x", ""};
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\nlOcAtIoN:/x\r\n\r\n"));
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\nLOCATION:\t \t/x\r\n\r\n"));
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\nContent-Location: /y\r\nlocation: /x\r\n\r\n"));
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\nLocation : /y\r\nLocation: /x\r\n\r\n"));
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\n Location: /y\r\nLocation: /x\r\n\r\n"));
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\nLocation: /x\r\nLocation: /y\r\n\r\n"));
    EXPECT_EQ(x, redirected_by("Location: /x\r\n\r\n"));
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\nLocation: /x\nA: b\n\n"));
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\rLocation: /x"));
}

TEST_F(get_redirection, a_folded_location) {
    const target x = {0, "example.org", "80", "/x", ""};
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\nLocation:\r\n /x\r\n\r\n"));
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\nLocation: \t\r\n\t /x\r\nA: b\r\n\r\n"));
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\nLocation:\n /x\n\n"));
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\nLocation:\r\n \r\n /x\r\n\r\n"));
    /* Only an empty value goes on. */
    EXPECT_EQ(x, redirected_by("HTTP/1.0 302 x\r\nLocation: /x\r\n /y\r\n\r\n"));
}

TEST_F(get_redirection, an_empty_location) {
    const target empty = {.info = "HTTP UNKNOWN - Empty redirect location"};
    EXPECT_EQ(empty, redirected_by("HTTP/1.0 302 x\r\nLocation:\r\n\r\n"));
    EXPECT_EQ(empty, redirected_by("HTTP/1.0 302 x\r\nLocation: \t\r\nA: b\r\n\r\n"));
    EXPECT_EQ(empty, redirected_by("HTTP/1.0 302 x\r\nLocation:\r\n \r\n\r\n"));
    EXPECT_EQ(empty, redirected_by("HTTP/1.0 302 x\r\nLocation:\r\n \t"));
    EXPECT_EQ(empty, redirected_by("HTTP/1.0 302 x\r\nLocation:\nLocation: /x\n\n"));
    EXPECT_EQ(empty, redirected_by("HTTP/1.0 302 x\r\nLocation:"));
}

TEST_F(get_redirection, no_location) {
    const target none = {
        .info = "HTTP UNKNOWN - Could not find redirect location - HTTP/1.1 302 Found"};
    EXPECT_EQ(none, redirected_by("HTTP/1.0 302 x\r\n\r\n"));
    EXPECT_EQ(none, redirected_by("HTTP/1.0 302 x\r\nLocatio: /x\r\n\r\n"));
    EXPECT_EQ(none, redirected_by("HTTP/1.0 302 x\r\nLocation"));
    EXPECT_EQ(none, redirected_by("\r\n"));
    EXPECT_EQ(none, redirected_by("HTTP/1.0 302 x\r\n\0Location: /x\r\n\r\n"s));
}

TEST_F(get_redirection, the_body_is_not_searched) {
    char info[ADD_INFO_SIZE], host[] = "h", url[] = "/", line[] = "HTTP/1.1 302 Found";
    char data[] = "HTTP/1.0 302 x\r\n\r\nLocation: /x\r\n";
    int ssl = 0;
    char* out = nullptr;
    EXPECT_EQ(0, get_redir(host, url, 80, data, 18, line, &ssl, &out, &out, &out, info));
    EXPECT_STREQ("HTTP UNKNOWN - Could not find redirect location - HTTP/1.1 302 Found", info);
}

TEST_F(get_redirection, no_headers_no_words) {
    EXPECT_EQ(target{}, redirected_by(""));
    char info[ADD_INFO_SIZE] = "old text";
    char text[] = "/";
    int ssl = 0;
    char* out = nullptr;
    EXPECT_EQ(0, get_redir(text, text, 80, nullptr, 5, text, &ssl, &out, &out, &out, info));
    EXPECT_STREQ("", info);
}

TEST_F(get_redirection, long_hosts_and_paths) {
    std::string host(255, 'h'), path(100000, 'p');
    EXPECT_EQ((target{0, host, "80", "/" + path, ""}),
              redirected_to("http://" + host + "/" + path));
    EXPECT_EQ((target{0, "example.org", "80", "/a/" + path, ""}), redirected_to(path));
    /* A host is cut at 255 characters, and what follows belongs to nothing. */
    EXPECT_EQ((target{0, host, "80", "/", ""}), redirected_to("http://" + host + "h/x"));
    current.host = std::string(300, 'c');
    EXPECT_EQ((target{0, current.host, "80", "/x", ""}), redirected_to("/x"));
}

TEST(server_checks, scheme_and_port) {
    EXPECT_EQ(1, server_type_check("https"));
    for (const char* other : {"http", "HTTPS", "Https", "httpss", "http:", ""}) {
        EXPECT_EQ(0, server_type_check(other)) << other;
    }
    EXPECT_EQ(443, server_port_check(1));
    EXPECT_EQ(443, server_port_check(-1));
    EXPECT_EQ(80, server_port_check(0));
}

/* --- lengths --------------------------------------------------------------------------------- */

static long announced(const std::string& headers) {
    return get_content_length(headers.c_str(), headers.size());
}

TEST(http_content_length, whatever_begins_with_content_adds_up) {
    EXPECT_EQ(0, announced("HTTP/1.0 200 OK\r\nServer: 5\r\n\r\n"));
    EXPECT_EQ(5, announced("HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(7, announced("Content-Length: 3\r\ncontent-length:4\r\n\r\n"));
    EXPECT_EQ(17, announced("CONTENT-TYPE: 12/x\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(5, announced("Content-Type: text/html\r\nContent-Length: 5\r\n\r\n"));
    EXPECT_EQ(5, announced("Content-Length:\r\n 5\r\n\r\n"));
    EXPECT_EQ(0, announced("Content: 5\r\nContentLength: 5\r\nX-Content-Length: 5\r\n\r\n"));
    EXPECT_EQ(0, announced("Content-Length: 99999999999999999999\r\n\r\n"));
    EXPECT_EQ(3, announced("Content-Length: 5\r\nContent-Length: -2\r\n\r\n"));
    EXPECT_EQ(0, announced("Content-Length\r\n\r\n"));
    EXPECT_EQ(0, announced("Content-Length:\r\n\r\n"));
    EXPECT_EQ(0, announced(""));
}

TEST(http_content_length, a_blank_before_the_colon_is_no_header) {
    EXPECT_EQ(0, announced("Content-Length : 5\r\n\r\n"));
    EXPECT_EQ(0, announced("Content-Length\t: 5\r\n\r\n"));
    EXPECT_EQ(6, announced("Content-Length : 5\r\nContent-Length: 6\r\n\r\n"));
}
