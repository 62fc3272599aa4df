target_sources(nv_core PRIVATE client/ids.cpp client/config.cpp client/protect.cpp client/proxy.cpp
  client/http_curl.cpp client/service_client.cpp client/entry.cpp client/platform/process_linux.cpp)
