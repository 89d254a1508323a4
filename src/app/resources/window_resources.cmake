# The window's layout, logo and icon, embedded like the OS image.
add_library(lumo_window_files STATIC ${CMAKE_CURRENT_LIST_DIR}/window_files.cpp)
target_include_directories(lumo_window_files PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(lumo_window_files PRIVATE ${LUMO_WARNINGS})
lumo_embed_binary(lumo_window_files lumo_layout_xrc ${CMAKE_CURRENT_LIST_DIR}/layout.xrc)
lumo_embed_binary(lumo_window_files lumo_logo_png ${CMAKE_CURRENT_LIST_DIR}/logo.png)
lumo_embed_binary(lumo_window_files lumo_icon_48_png ${CMAKE_CURRENT_LIST_DIR}/icon_48.png)
lumo_embed_binary(lumo_window_files lumo_icon_32_png ${CMAKE_CURRENT_LIST_DIR}/icon_32.png)
lumo_embed_binary(lumo_window_files lumo_icon_16_png ${CMAKE_CURRENT_LIST_DIR}/icon_16.png)
