target_sources(norvanta_common PRIVATE client/json_lenient.cpp client/wire.cpp)
