# Boots of the image through UEFI firmware (label `uefi`): one CTest test per case of uefi_cases.py, run by
# uefi_boot_test.py. Included by this folder's CMakeLists.txt after the images are defined (${images}).
find_program(TOVAK_FDTGET fdtget REQUIRED)
find_program(TOVAK_SWTPM swtpm REQUIRED)
find_program(TOVAK_OPENSSL openssl REQUIRED)
find_program(TOVAK_SBSIGN sbsign REQUIRED)
find_program(TOVAK_CERT_TO_EFI_SIG_LIST cert-to-efi-sig-list REQUIRED)
set(TOVAK_AAVMF32_CODE /usr/share/AAVMF/AAVMF32_CODE.fd CACHE FILEPATH "EDK2 for 32-bit ARM: code")
set(TOVAK_AAVMF32_VARS /usr/share/AAVMF/AAVMF32_VARS.fd CACHE FILEPATH "EDK2 for 32-bit ARM: variable store")

# The caller that enters an image at its hand-over entry straight from QEMU's loader, with the MMU off.
set(handover_caller_bin ${CMAKE_CURRENT_BINARY_DIR}/handover_caller.bin)
tovak_test_blob(tovak_test_handover_caller ${CMAKE_CURRENT_SOURCE_DIR}/preloader.ld ${handover_caller_bin}
  handover_caller.S machine_state.S)
target_link_options(tovak_test_handover_caller PRIVATE -Wl,--entry=caller_entry)

set(uefi_config ${CMAKE_CURRENT_BINARY_DIR}/uefi_boot_test_config.json)
file(GENERATE OUTPUT ${uefi_config} CONTENT "{
  \"qemu\": \"${TOVAK_QEMU_ARM}\",
  \"mkenvimage\": \"${TOVAK_MKENVIMAGE}\",
  \"fdtget\": \"${TOVAK_FDTGET}\",
  \"dtc\": \"${TOVAK_DTC}\",
  \"openssl\": \"${TOVAK_OPENSSL}\",
  \"sbsign\": \"${TOVAK_SBSIGN}\",
  \"cert_to_efi_sig_list\": \"${TOVAK_CERT_TO_EFI_SIG_LIST}\",
  \"swtpm\": \"${TOVAK_SWTPM}\",
  \"uboot\": \"${TOVAK_UBOOT_QEMU_ARM}\",
  \"aavmf_code\": \"${TOVAK_AAVMF32_CODE}\",
  \"aavmf_vars\": \"${TOVAK_AAVMF32_VARS}\",
  \"work\": \"${CMAKE_CURRENT_BINARY_DIR}/uefi_work\",
  \"handover_caller\": \"${handover_caller_bin}\",
  \"images\": {${images}},
  \"elfs\": {${elfs}}
}
")

set(uefi_driver ${CMAKE_CURRENT_SOURCE_DIR}/uefi_boot_test.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${uefi_driver}
  ${CMAKE_CURRENT_SOURCE_DIR}/uefi_cases.py)
execute_process(COMMAND ${Python3_EXECUTABLE} ${uefi_driver} --list
  OUTPUT_VARIABLE uefi_case_names OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" uefi_case_names "${uefi_case_names}")
foreach(case ${uefi_case_names})
  add_test(NAME uefi.${case} COMMAND ${Python3_EXECUTABLE} ${uefi_driver} --config ${uefi_config} ${case})
  set_tests_properties(uefi.${case} PROPERTIES LABELS uefi TIMEOUT 180)
endforeach()
