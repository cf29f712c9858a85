// The demo's download server: serves seven generated program files under /Downloads/ on
// 127.0.0.1. The programs carry version resources of version 3.50.9.0. Prints the port it
// listens on as the first line of its output, then serves until it is stopped.
//
//   fornyer35_demo_server [port]      (0 or nothing: any free port)
#include <httplib.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include "app/demo/pe_image.h"

int main(int argc, char** argv) {
  using updater::demo::BuildPeImage;
  using updater::demo::VersionHalf;
  const uint32_t ms = VersionHalf(3, 50);
  const uint32_t ls = VersionHalf(9, 0);
  std::map<std::string, std::string> files = {
      {"Velkor35.chm", std::string("ITSF demo help file of VELKOR 3.50\n")},
      {"Zovev.exe", BuildPeImage(ms, ls, 3000)},
      {"Doriviravevo_VA.exe", BuildPeImage(ms, ls, 5000)},
      {"libssl-3.dll", BuildPeImage(VersionHalf(3, 0), VersionHalf(13, 0))},
      {"libcrypto-3.dll", BuildPeImage(VersionHalf(3, 0), VersionHalf(13, 0), 8000)},
      {"SecureBlackboxLite20.dll", BuildPeImage(VersionHalf(20, 0), VersionHalf(0, 0))},
      {"Velkor35.exe", BuildPeImage(ms, ls, 20000)},
  };

  httplib::Server server;
  server.Get(R"(/Downloads/([^/]+))",
             [&files](const httplib::Request& req, httplib::Response& res) {
               auto it = files.find(req.matches[1].str());
               if (it == files.end()) {
                 res.status = 404;
                 return;
               }
               res.set_content(it->second, "application/octet-stream");
             });
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  std::cout << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}
