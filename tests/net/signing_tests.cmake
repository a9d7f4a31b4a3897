# Signing and encoding primitives of the network core.
quovix_add_test(quovix_signing_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/hmac_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/keccak_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/base64_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/signing_keys_test.cpp
  LIBS quovix_net)
