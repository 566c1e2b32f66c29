#include "sslutiles_context.h"

#include "certificates.h"
#include "eventually.h"
#include "fake_core.h"
#include "libsslloader.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

class sslutiles_context : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(init_ssl_variables(), 1); }

    sslutiles_context() {
        char name[] = "/tmp/sslutiles_context_test.XXXXXX";
        directory = mkdtemp(name);
        ca_path = directory + "/ca.pem";
        cert_path = directory + "/agent.pem";
        key_path = directory + "/agent-key.pem";
        take_log();
    }
    ~sslutiles_context() override {
        poll_context({(directory + "/none").c_str(), nullptr, nullptr}); /* forgets */
        take_log();
        fs::remove_all(directory);
    }

    /* Puts a file with this text in place, as a whole. */
    static void put(const std::string& path, const std::string& text) {
        std::ofstream(path + ".new") << text;
        fs::rename(path + ".new", path);
    }
    void put(const pem_pair& pair) const {
        put(cert_path, pair.certificate);
        put(key_path, pair.key);
    }

    SSL_CTX* for_authorities() const { return poll_context({ca_path.c_str(), nullptr, nullptr}); }
    SSL_CTX* for_certificate() const {
        return poll_context({nullptr, cert_path.c_str(), key_path.c_str()});
    }
    SSL_CTX* for_all() const {
        return poll_context({ca_path.c_str(), cert_path.c_str(), key_path.c_str()});
    }

    std::string refused_authorities() const {
        EXPECT_EQ(for_authorities(), nullptr);
        return take_log_text();
    }

    /* What is logged of that certificate, the same by a poll and at the start. */
    std::string refused_certificate() const {
        EXPECT_EQ(for_certificate(), nullptr);
        std::string log = take_log_text();
        check_certificate(cert_path.c_str(), key_path.c_str());
        EXPECT_EQ(take_log_text(), log);
        return log;
    }

    std::string authorities_read() const {
        return "0 INFO: make_poll: CAFILE \"" + ca_path + "\" was read: the server is verified.\n";
    }
    std::string certificate_read() const {
        return "0 INFO: make_poll: CERTFILE \"" + cert_path +
               "\" was read: a server that asks is shown this certificate.\n";
    }
    static std::string cannot_use(const char* key, const std::string& path) {
        return std::string("0 ERROR: make_poll: Cannot use ") + key + " \"" + path + "\": ";
    }

    std::string directory, ca_path, cert_path, key_path;
};

static std::string make_pem() {
    return make_pair({"a"}).certificate;
}

static std::string name_of(const X509* certificate) {
    char name[100] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name,
                              sizeof name);
    return name;
}

/* The names of the certificates that sessions of the context show. */
static std::string names_shown(SSL_CTX* context) {
    std::string names = name_of(SSL_CTX_get0_certificate(context));
    STACK_OF(X509)* chain = nullptr;
    SSL_CTX_get0_chain_certs(context, &chain);
    for (int i = 0; i < sk_X509_num(chain); i++) {
        names += " " + name_of(sk_X509_value(chain, i));
    }
    return names;
}

/* --- CAFILE ---------------------------------------------------------------------------------- */

TEST_F(sslutiles_context, the_bundle_is_read_once) {
    put(ca_path, make_pem() + make_pem());
    SSL_CTX* context = for_authorities();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(take_log_text(), authorities_read());
    EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_PEER);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context))), 2);
    EXPECT_EQ(SSL_CTX_get0_certificate(context), nullptr);
    EXPECT_EQ(SSL_CTX_get_info_callback(context), nullptr);
    EXPECT_EQ(SSL_CTX_get_default_passwd_cb(context), nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(for_authorities(), context);
    }
    EXPECT_EQ(take_log_text(), "");
    SSL_CTX* shared = lib_SSL_CTX_new(lib_SSLv23_client_method());
    EXPECT_NE(shared, context);
    EXPECT_EQ(SSL_CTX_get_verify_mode(shared), SSL_VERIFY_NONE) << "page checks use this one";
    lib_SSL_CTX_free(shared);
}

TEST_F(sslutiles_context, a_changed_bundle_is_read_again) {
    std::string pem = make_pem();
    put(ca_path, pem);
    ASSERT_NE(for_authorities(), nullptr);
    take_log();
    put(ca_path, pem); /* another file */
    EXPECT_NE(for_authorities(), nullptr);
    EXPECT_EQ(take_log_text(), authorities_read());
    std::ofstream(ca_path, std::ios::app) << "a comment\n"; /* another size */
    EXPECT_NE(for_authorities(), nullptr);
    EXPECT_EQ(take_log_text(), authorities_read());
    timespec times[2] = {{1, 0}, {1, 0}}; /* another time */
    utimensat(AT_FDCWD, ca_path.c_str(), times, 0);
    EXPECT_NE(for_authorities(), nullptr);
    EXPECT_EQ(take_log_text(), authorities_read());
}

TEST_F(sslutiles_context, a_session_outlives_the_context_it_was_made_from) {
    put(ca_path, make_pem());
    put(make_pair({"agent"}));
    SSL* session = lib_SSL_new(for_all());
    put(ca_path, make_pem());
    put(make_pair({"agent"}));
    ASSERT_NE(for_all(), nullptr);
    EXPECT_EQ(name_of(SSL_get_certificate(session)), "agent");
    lib_SSL_free(session);
}

TEST_F(sslutiles_context, what_was_trusted_before_a_bad_bundle_is_trusted_no_more) {
    std::string pem = make_pem();
    put(ca_path, pem);
    ASSERT_NE(for_authorities(), nullptr);
    take_log();
    fs::remove(ca_path);
    refused_authorities();
    put(ca_path, pem);
    ASSERT_NE(for_authorities(), nullptr);
    take_log();
    put(ca_path, "");
    std::string empty = refused_authorities();
    EXPECT_EQ(empty.find(cannot_use("CAFILE", ca_path) + "error:"), 0u) << empty;
    EXPECT_NE(empty.find("no certificate"), std::string::npos) << empty;
    EXPECT_EQ(refused_authorities(), empty) << "every poll says so";
    fs::remove(ca_path);
    EXPECT_EQ(refused_authorities(), cannot_use("CAFILE", ca_path) + "No such file or directory\n");
    fs::create_directory(ca_path);
    EXPECT_EQ(refused_authorities(), cannot_use("CAFILE", ca_path) + "Is a directory\n");
    fs::remove(ca_path);
    mkfifo(ca_path.c_str(), 0600);
    EXPECT_EQ(refused_authorities(), cannot_use("CAFILE", ca_path) + "Invalid argument\n");
    put(ca_path, pem);
    EXPECT_NE(for_authorities(), nullptr);
}

TEST_F(sslutiles_context, a_library_that_cannot_verify_is_an_error) {
    put(ca_path, make_pem());
    ssl_missing_to_verify = "SSL_get0_param";
    EXPECT_EQ(refused_authorities(),
              cannot_use("CAFILE", ca_path) + "the TLS library has no SSL_get0_param\n");
    put(make_pair({"agent"}));
    EXPECT_NE(for_certificate(), nullptr) << "nothing is verified";
    ssl_missing_to_verify = nullptr;
}

/* --- CERTFILE and KEYFILE -------------------------------------------------------------------- */

TEST_F(sslutiles_context, a_pair_is_read_once) {
    put(make_pair({"agent"}));
    SSL_CTX* context = for_certificate();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(take_log_text(), certificate_read());
    EXPECT_EQ(names_shown(context), "agent");
    EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_NONE) << "that is CAFILE's";
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(for_certificate(), context);
    }
    EXPECT_EQ(take_log_text(), "");
    SSL_CTX* shared = lib_SSL_CTX_new(lib_SSLv23_client_method());
    EXPECT_NE(shared, context);
    EXPECT_EQ(SSL_CTX_get0_certificate(shared), nullptr) << "page checks use this one";
    lib_SSL_CTX_free(shared);
}

TEST_F(sslutiles_context, a_pair_goes_with_a_bundle) {
    put(ca_path, make_pem());
    put(make_pair({"agent"}));
    SSL_CTX* context = for_all();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(take_log_text(), authorities_read() + certificate_read());
    EXPECT_EQ(names_shown(context), "agent");
    EXPECT_EQ(SSL_CTX_get_verify_mode(context), SSL_VERIFY_PEER);
    EXPECT_EQ(for_all(), context);
    fs::remove(ca_path);
    EXPECT_EQ(for_all(), nullptr);
    EXPECT_EQ(take_log_text(), cannot_use("CAFILE", ca_path) + "No such file or directory\n");
}

TEST_F(sslutiles_context, whichever_file_has_changed_is_read_again) {
    const key_handle key = new_key();
    put(ca_path, make_pem());
    put(make_pair_of(key.get(), {"old"}));
    ASSERT_NE(for_all(), nullptr);
    take_log();
    put(cert_path, make_pair_of(key.get(), {"new"}).certificate);
    EXPECT_EQ(names_shown(for_all()), "new");
    EXPECT_EQ(take_log_text(), authorities_read() + certificate_read());
    put(key_path, pem_of(key.get()) + "a comment\n");
    EXPECT_NE(for_all(), nullptr);
    EXPECT_EQ(take_log_text(), authorities_read() + certificate_read());
    put(ca_path, make_pem());
    EXPECT_NE(for_all(), nullptr);
    EXPECT_EQ(take_log_text(), authorities_read() + certificate_read());
}

/* A renewal replaces one after the other: the poll between them fails, the next one does not. */
TEST_F(sslutiles_context, a_pair_that_is_being_replaced_costs_a_poll) {
    put(make_pair({"old"}));
    ASSERT_NE(for_certificate(), nullptr);
    take_log();
    pem_pair renewed = make_pair({"new"});
    put(key_path, renewed.key);
    EXPECT_EQ(refused_certificate(), cannot_use("KEYFILE", key_path) +
                                         "it is not the key of the certificate in CERTFILE \"" +
                                         cert_path + "\"\n");
    put(cert_path, renewed.certificate);
    ASSERT_NE(for_certificate(), nullptr);
    EXPECT_EQ(names_shown(for_certificate()), "new");
    EXPECT_EQ(take_log_text(), certificate_read());
}

TEST_F(sslutiles_context, the_key_of_another_certificate_is_told_whatever_its_kind) {
    const key_handle ec = new_key(), rsa(EVP_RSA_gen(2048)),
                     edwards(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    for (EVP_PKEY* certified : {ec.get(), rsa.get(), edwards.get()}) {
        for (EVP_PKEY* other : {ec.get(), rsa.get(), edwards.get()}) {
            put({make_pair_of(certified, {"agent"}).certificate, pem_of(other)});
            if (certified == other) {
                EXPECT_NE(for_certificate(), nullptr);
                EXPECT_EQ(take_log_text(), certificate_read());
            } else {
                EXPECT_NE(refused_certificate().find("it is not the key of the certificate"),
                          std::string::npos);
            }
        }
    }
}

TEST_F(sslutiles_context, a_chain_goes_with_its_certificate) {
    const key_handle root_key = new_key(), key = new_key();
    certificate_handle root = certify(root_key.get(), {"root", "", true});
    certificate_handle middle =
        certify(root_key.get(), {"middle", "", true}, root.get(), root_key.get());
    certificate_handle own = certify(key.get(), {"agent"}, middle.get(), root_key.get());
    put({pem_of(own.get()) + pem_of(middle.get()), pem_of(key.get())});
    EXPECT_EQ(names_shown(for_certificate()), "agent middle");
    take_log();
    put({pem_of(middle.get()) + pem_of(own.get()), pem_of(key.get())});
    EXPECT_NE(refused_certificate().find("it is not the key"), std::string::npos)
        << "the agent's own comes first";
}

TEST_F(sslutiles_context, one_file_may_hold_both) {
    pem_pair pair = make_pair({"agent"});
    for (const std::string& text : {pair.certificate + pair.key, pair.key + pair.certificate}) {
        put(cert_path, text);
        SSL_CTX* context = poll_context({nullptr, cert_path.c_str(), cert_path.c_str()});
        ASSERT_NE(context, nullptr) << take_log_text();
        EXPECT_EQ(names_shown(context), "agent");
    }
}

TEST_F(sslutiles_context, a_pair_that_will_not_do) {
    const pem_pair pair = make_pair({"agent"});
    put(pair);
    ASSERT_NE(for_certificate(), nullptr);
    take_log();
    struct {
        const char* key;
        std::string* path;
        const std::string good;
        const char* what;
    } files[] = {{"CERTFILE", &cert_path, pair.certificate, "certificate"},
                 {"KEYFILE", &key_path, pair.key, "key"}};
    for (const auto& file : files) {
        const std::string& path = *file.path;
        const std::string refusal = cannot_use(file.key, path);
        fs::remove(path);
        EXPECT_EQ(refused_certificate(), refusal + "No such file or directory\n");
        fs::create_directory(path);
        EXPECT_EQ(refused_certificate(), refusal + "Is a directory\n");
        fs::remove(path);
        mkfifo(path.c_str(), 0600);
        EXPECT_EQ(refused_certificate(), refusal + "Invalid argument\n");
        for (const std::string& text :
             {std::string(), std::string("no PEM\n"), std::string(5000, '\0'),
              file.good.substr(0, file.good.size() / 2),
              std::string("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"),
              std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")}) {
            put(path, text);
            std::string log = refused_certificate();
            EXPECT_EQ(log.find(refusal + "no usable " + file.what + " in it, PEM: error:"), 0u)
                << log;
            EXPECT_EQ(log.find("00000000"), std::string::npos) << log;
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
            EXPECT_EQ(refused_certificate(), log) << "every poll says so";
        }
        if (geteuid() != 0) {
            put(path, file.good);
            chmod(path.c_str(), 0);
            EXPECT_EQ(refused_certificate(), refusal + "Permission denied\n");
        }
        put(path, file.good);
        EXPECT_NE(for_certificate(), nullptr);
        EXPECT_EQ(take_log_text(), certificate_read());
    }
}

TEST_F(sslutiles_context, files_that_are_taken_for_each_other) {
    pem_pair pair = make_pair({"agent"});
    put({pair.key, pair.certificate});
    std::string log = refused_certificate();
    EXPECT_EQ(log.find(cannot_use("KEYFILE", key_path) + "no usable key in it, PEM: error:"), 0u)
        << log;
}

TEST_F(sslutiles_context, one_without_the_other_is_an_error) {
    put(make_pair({"agent"}));
    const std::string no_key = cannot_use("CERTFILE", cert_path) + "there is no KEYFILE with it\n";
    EXPECT_EQ(poll_context({nullptr, cert_path.c_str(), nullptr}), nullptr);
    EXPECT_EQ(take_log_text(), no_key);
    check_certificate(cert_path.c_str(), nullptr);
    EXPECT_EQ(take_log_text(), no_key);
    const std::string no_certificate =
        cannot_use("KEYFILE", key_path) + "there is no CERTFILE with it\n";
    EXPECT_EQ(poll_context({nullptr, nullptr, key_path.c_str()}), nullptr);
    EXPECT_EQ(take_log_text(), no_certificate);
    check_certificate(nullptr, key_path.c_str());
    EXPECT_EQ(take_log_text(), no_certificate);
    EXPECT_EQ(poll_context({nullptr, "", key_path.c_str()}), nullptr);
    EXPECT_EQ(take_log_text(), cannot_use("CERTFILE", "") + "No such file or directory\n");
    EXPECT_EQ(poll_context({nullptr, cert_path.c_str(), ""}), nullptr);
    EXPECT_EQ(take_log_text(), cannot_use("KEYFILE", "") + "No such file or directory\n");
}

/* A terminal that is asked would hold up the agent for good. */
TEST_F(sslutiles_context, nobody_is_asked_for_a_password) {
    const key_handle key = new_key();
    const pem_pair pair = make_pair_of(key.get(), {"agent"});
    char password[] = "secret";
    auto encrypted = [&](auto write) {
        return written_pem([&](BIO* out) {
            return write(out, key.get(), EVP_aes_128_cbc(), password, 6, nullptr, nullptr);
        });
    };
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal) | unlockpt(terminal), 0);
    for (const std::string& text :
         {encrypted([](BIO* out, EVP_PKEY* k, const EVP_CIPHER* c, char* p, int n, auto f,
                       void* a) { return PEM_write_bio_PKCS8PrivateKey(out, k, c, p, n, f, a); }),
          encrypted(
              [](BIO* out, EVP_PKEY* k, const EVP_CIPHER* c, char* p, int n, auto f, void* a) {
                  return PEM_write_bio_PrivateKey_traditional(
                      out, k, c, reinterpret_cast<unsigned char*>(p), n, f, a);
              })}) {
        ASSERT_NE(text.find("ENCRYPTED"), std::string::npos) << text;
        put({pair.certificate, text});
        const std::string refusal =
            cannot_use("KEYFILE", key_path) +
            "it is encrypted, and there is nobody to ask for the password\n";
        /* Alone with a terminal of its own, where a question ends it. */
        pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            setsid();
            int own = open(ptsname(terminal), O_RDWR);
            bool refused = own >= 0 && open("/dev/tty", O_RDWR) >= 0 && dup2(own, 0) == 0 &&
                           for_certificate() == nullptr && take_log_text() == refusal;
            _exit(refused ? 0 : 1);
        }
        int status = -1;
        if (!eventually([&] { return waitpid(child, &status, WNOHANG) == child; })) {
            kill(child, SIGKILL); /* the library catches what else would end it */
            waitpid(child, &status, 0);
        }
        ASSERT_EQ(status, 0);
        EXPECT_EQ(refused_certificate(), refusal);
    }
    close(terminal);
    put(pair);
    EXPECT_NE(for_certificate(), nullptr);
    take_log();
    put(cert_path, "no PEM\n");
    EXPECT_EQ(refused_certificate().find("encrypted"), std::string::npos) << "of a file before";
}

TEST_F(sslutiles_context, a_certificate_out_of_its_dates_is_shown_with_a_warning) {
    struct {
        certificate_text text;
        const char* what;
    } cases[] = {{{"agent", "", false, -2000, -1000}, "has expired"},
                 {{"agent", "", false, 1000, 2000}, "is not valid yet"}};
    for (const auto& c : cases) {
        const pem_pair pair = make_pair(c.text);
        const std::string warning = "0 WARNING: make_poll: The certificate in CERTFILE \"" +
                                    cert_path + "\" " + c.what +
                                    " by this host's clock: the server may refuse it.\n";
        put(pair);
        SSL_CTX* context = for_certificate();
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(take_log_text(), certificate_read() + warning);
        EXPECT_EQ(for_certificate(), context);
        EXPECT_EQ(take_log_text(), "") << "once";
        put(pair);
        ASSERT_NE(for_certificate(), nullptr);
        EXPECT_EQ(take_log_text(), certificate_read() + warning) << "once for each time it is read";
        check_certificate(cert_path.c_str(), key_path.c_str());
        EXPECT_EQ(take_log_text(), "") << "polls say so";
    }
}

/* Its end comes while it is in use. */
TEST_F(sslutiles_context, a_certificate_that_expires_later_is_warned_of_then) {
    put(make_pair({"agent"}));
    SSL_CTX* context = for_certificate();
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(take_log_text(), certificate_read());
    ASSERT_NE(
        ASN1_TIME_adj(X509_getm_notAfter(SSL_CTX_get0_certificate(context)), time(nullptr), 0, -10),
        nullptr);
    for (const char* warned : {"0 WARNING", ""}) {
        EXPECT_EQ(for_certificate(), context);
        EXPECT_EQ(take_log_text().substr(0, 9), warned);
    }
}

TEST_F(sslutiles_context, a_library_that_cannot_show_a_certificate_is_an_error) {
    put(ca_path, make_pem());
    put(make_pair({"agent"}));
    ssl_missing_to_show_certificate = "X509_get0_notAfter";
    EXPECT_EQ(refused_certificate(),
              cannot_use("CERTFILE", cert_path) + "the TLS library has no X509_get0_notAfter\n");
    EXPECT_NE(for_authorities(), nullptr) << "verification does without";
    ssl_missing_to_show_certificate = nullptr;
}

TEST_F(sslutiles_context, the_start_keeps_nothing) {
    check_certificate(nullptr, nullptr);
    EXPECT_EQ(take_log_text(), "");
    put(make_pair({"agent"}));
    check_certificate(cert_path.c_str(), key_path.c_str());
    EXPECT_EQ(take_log_text(), "");
    EXPECT_NE(for_certificate(), nullptr);
    EXPECT_EQ(take_log_text(), certificate_read());
    fs::remove(cert_path);
    check_certificate(cert_path.c_str(), key_path.c_str());
    EXPECT_EQ(take_log_text(), cannot_use("CERTFILE", cert_path) + "No such file or directory\n");
}

TEST_F(sslutiles_context, without_a_certificate_nothing_of_it_is_called) {
    put(ca_path, make_pem());
    auto use_key = lib_SSL_CTX_use_PrivateKey_file;
    auto set_callback = lib_SSL_CTX_set_info_callback;
    lib_SSL_CTX_use_PrivateKey_file = nullptr;
    lib_SSL_CTX_set_info_callback = nullptr;
    EXPECT_NE(for_authorities(), nullptr);
    check_certificate(nullptr, nullptr);
    lib_SSL_CTX_use_PrivateKey_file = use_key;
    lib_SSL_CTX_set_info_callback = set_callback;
}
