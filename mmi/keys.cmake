# Items 10 to 16 of the system services and its hidden selections.
target_sources(ConsoleCore PRIVATE keys_master.cpp keys_pins.cpp keys_mqtt.cpp keys_modem.cpp)
