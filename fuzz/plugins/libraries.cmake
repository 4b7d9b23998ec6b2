# The library each plug-in module decodes with, as KETTO_FUZZ_SPI_LIBRARIES_<kind>, for the
# fuzz targets and their replay programs, which compile a module's sources in directly.
find_package(GIF REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(TIFF REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FUZZ_WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
set(KETTO_FUZZ_SPI_KINDS gif jpeg png tiff webp)
set(KETTO_FUZZ_SPI_LIBRARIES_gif GIF::GIF)
set(KETTO_FUZZ_SPI_LIBRARIES_jpeg JPEG::JPEG)
set(KETTO_FUZZ_SPI_LIBRARIES_png PNG::PNG)
set(KETTO_FUZZ_SPI_LIBRARIES_tiff TIFF::TIFF)
set(KETTO_FUZZ_SPI_LIBRARIES_webp PkgConfig::FUZZ_WEBP)
# The targets and replay programs name a module's codec file and the skeleton's own file
# (plugins/common/spi_module.c); the helpers the skeleton needs come with every kind's library.
foreach(kind ${KETTO_FUZZ_SPI_KINDS})
  list(APPEND KETTO_FUZZ_SPI_LIBRARIES_${kind} ketto_spi_helpers)
endforeach()
# The modules that write, each with its writer's file; the lossless ones must read back
# exactly what they wrote.
set(KETTO_FUZZ_SPI_WRITERS png webp tiff jpeg)
set(KETTO_FUZZ_SPI_LOSSLESS png webp tiff)
