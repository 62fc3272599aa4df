target_sources(nv_core PRIVATE client/ids.cpp client/entry.cpp)
