# JUCE is compiled once, into tovel_juce, for the engine, its tests and every test plug-in.
find_package(JUCE CONFIG REQUIRED)
pkg_check_modules(TOVEL_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisfile vorbisenc ogg libpng libjpeg zlib)
pkg_check_modules(TOVEL_X11 REQUIRED IMPORTED_TARGET x11 xcomposite xext)

add_library(tovel_juce STATIC)
target_link_libraries(tovel_juce
  PRIVATE
    juce::juce_core juce::juce_events juce::juce_data_structures
    juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
    juce::juce_audio_basics juce::juce_audio_devices juce::juce_audio_formats
    juce::juce_audio_processors juce::juce_audio_utils
  PUBLIC
    juce::juce_recommended_config_flags
    PkgConfig::TOVEL_CODECS PkgConfig::TOVEL_X11
    ${CMAKE_DL_LIBS} Threads::Threads)
target_compile_definitions(tovel_juce PUBLIC
  JUCE_WEB_BROWSER=0 JUCE_USE_CURL=0 JUCE_PLUGINHOST_VST3=1 JUCE_JACK=1 JUCE_ALSA=1
  JUCE_USE_XSHM=0 JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_REPORT_APP_USAGE=0
  JUCE_MODAL_LOOPS_PERMITTED=1 JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_STRICT_REFCOUNTEDPOINTER=1 JUCE_USE_FLAC=1 JUCE_USE_OGGVORBIS=1 JUCE_USE_MP3AUDIOFORMAT=1)
# Whoever links tovel_juce sees the module headers and the same settings.
target_include_directories(tovel_juce INTERFACE $<TARGET_PROPERTY:tovel_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(tovel_juce INTERFACE $<TARGET_PROPERTY:tovel_juce,COMPILE_DEFINITIONS>)
target_compile_options(tovel_juce PRIVATE -w)
# A debug JUCE prints its version on stderr as each program or plug-in it is linked into starts,
# text the engine's stderr never carries.
set_source_files_properties(${JUCE_MODULES_DIR}/juce_core/juce_core.cpp PROPERTIES
  COMPILE_DEFINITIONS $<$<CONFIG:Debug>:JUCE_DISABLE_JUCE_VERSION_PRINTING=1>)
if(TOVEL_FUZZ)
  # Address checks only: the fuzz targets hand JUCE outside text and lengths, but do not explore it.
  set_property(TARGET tovel_juce PROPERTY COMPILE_OPTIONS -w ${TOVEL_FUZZ_OPTIONS} -fsanitize=address)
endif()
set_target_properties(tovel_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)

# A VST3 bundle of our own for the tests, linked against tovel_juce:
#   <dest>/<NAME>.vst3/Contents/x86_64-linux/<NAME>.so
# Only the VST3 wrapper and the processor are compiled per plug-in.
function(tovel_add_test_plugin target)
  cmake_parse_arguments(ARG "SYNTH;MIDI_INPUT;MIDI_OUTPUT" "NAME;CODE;CATEGORY;DEST" "SOURCES;DEFINITIONS" ${ARGN})
  set(bundle_dir ${ARG_DEST}/${ARG_NAME}.vst3/Contents/x86_64-linux)
  add_library(${target} MODULE
    ${ARG_SOURCES}
    ${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp
    ${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_utils.cpp)
  target_link_libraries(${target} PRIVATE tovel_juce)
  target_include_directories(${target} PRIVATE ${JUCE_MODULES_DIR} ${PROJECT_SOURCE_DIR})
  if(ARG_SYNTH)
    set(is_synth 1)
  else()
    set(is_synth 0)
  endif()
  if(ARG_MIDI_INPUT)
    set(wants_midi 1)
  else()
    set(wants_midi 0)
  endif()
  if(ARG_MIDI_OUTPUT)
    set(makes_midi 1)
  else()
    set(makes_midi 0)
  endif()
  target_compile_definitions(${target} PRIVATE
    ${ARG_DEFINITIONS}
    JucePlugin_Build_VST=0 JucePlugin_Build_VST3=1 JucePlugin_Build_AU=0 JucePlugin_Build_AUv3=0
    JucePlugin_Build_AAX=0 JucePlugin_Build_Standalone=0 JucePlugin_Build_Unity=0 JucePlugin_Build_LV2=0
    JucePlugin_Enable_IAA=0 JucePlugin_Enable_ARA=0 JUCE_VST3_CAN_REPLACE_VST2=0
    JucePlugin_Name="${ARG_NAME}" JucePlugin_Desc="${ARG_NAME}"
    JucePlugin_Manufacturer="Tovel Test Works" JucePlugin_ManufacturerWebsite=""
    JucePlugin_ManufacturerEmail="" JucePlugin_ManufacturerCode=0x54767477
    JucePlugin_PluginCode=${ARG_CODE}
    JucePlugin_IsSynth=${is_synth} JucePlugin_WantsMidiInput=${wants_midi}
    JucePlugin_ProducesMidiOutput=${makes_midi} JucePlugin_IsMidiEffect=0
    JucePlugin_EditorRequiresKeyboardFocus=0
    JucePlugin_Version=1.2.3 JucePlugin_VersionString="1.2.3" JucePlugin_VersionCode=0x10203
    JucePlugin_VSTUniqueID=JucePlugin_PluginCode JucePlugin_VSTCategory=kPlugCategEffect
    JucePlugin_Vst3Category="${ARG_CATEGORY}"
    JucePlugin_AUMainType=0 JucePlugin_AUSubType=JucePlugin_PluginCode
    JucePlugin_AUExportPrefix=TovelTestAU JucePlugin_AUExportPrefixQuoted="TovelTestAU"
    JucePlugin_AUManufacturerCode=JucePlugin_ManufacturerCode
    JucePlugin_CFBundleIdentifier=works.tovel.test.${ARG_NAME}
    JucePlugin_AAXIdentifier=works.tovel.test.${ARG_NAME} JucePlugin_AAXManufacturerCode=JucePlugin_ManufacturerCode
    JucePlugin_AAXProductId=JucePlugin_PluginCode JucePlugin_AAXCategory=0
    JucePlugin_AAXDisableBypass=0 JucePlugin_AAXDisableMultiMono=0
    JucePlugin_VSTNumMidiInputs=16 JucePlugin_VSTNumMidiOutputs=16
    JucePlugin_ARAFactoryID="" JucePlugin_ARADocumentArchiveID="" JucePlugin_ARACompatibleArchiveIDs=""
    JucePlugin_ARAContentTypes=0 JucePlugin_ARATransformationFlags=0)
  target_compile_options(${target} PRIVATE -Wno-unused-parameter)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${ARG_NAME} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${bundle_dir})
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-Bsymbolic)
endfunction()
