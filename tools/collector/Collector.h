#pragma once

#include "ReportStore.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <string>

// An HTTP server that takes crash uploads and keeps each one as a report
// folder. The upload path is accepted in origin form and in absolute form,
// the latter being what a client sends when it uses this server as its proxy.
class Collector
{
public:
    struct Options
    {
        std::string host = "127.0.0.1";
        int port = 0;
        std::string dir = "reports";
        int status = 200;  // answered after the report is stored
        bool hang = false; // store, then never answer
        bool discard = false;
    };

    explicit Collector(Options options);

    // Binds the port (a free one for port 0); returns it, or -1.
    int bind(std::string *error);
    // Serves until the process ends; call after bind(). Returns false when
    // the server fails.
    bool serve();

private:
    void handleUpload(const httplib::Request &request, httplib::Response &response,
                      const httplib::ContentReader &reader);
    void storeUpload(const httplib::Request &request, httplib::Response &response,
                     const httplib::ContentReader &reader);
    void discardUpload(httplib::Response &response, const httplib::ContentReader &reader);
    void answer(httplib::Response &response);
    void hangForever();
    void printLine(const std::string &line);

    Options mOptions;
    ReportStore mStore;
    httplib::Server mServer;
    std::atomic<unsigned> mDiscarded{0};
    std::mutex mMutex;
};
