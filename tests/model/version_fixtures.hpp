#pragma once

// Small version documents written for the tests, in the shapes the launcher
// meets: a modern game version, an old one, and a loader profile that builds
// on a game version.

namespace wrenfold::model::fixtures {

// Rule-guarded arguments, a native library with classifiers, a logging block
// and keys the model does not know ("minimumLauncherVersion", "extract").
inline constexpr const char* modern_version = R"({
  "arguments": {
    "game": [
      "--username", "${auth_player_name}", "--version", "${version_name}",
      {"rules": [{"action": "allow", "features": {"is_demo_user": true}}], "value": "--demo"},
      {"rules": [{"action": "allow", "features": {"has_custom_resolution": true}}],
       "value": ["--width", "${resolution_width}", "--height", "${resolution_height}"]}
    ],
    "jvm": [
      {"rules": [{"action": "allow", "os": {"name": "osx"}}], "value": ["-XstartOnFirstThread"]},
      {"rules": [{"action": "allow", "os": {"name": "windows", "version": "^10\\."}}],
       "value": ["-Dos.name=Windows 10", "-Dos.version=10.0"]},
      {"rules": [{"action": "allow", "os": {"arch": "x86"}}], "value": "-Xss1M"},
      "-Djava.library.path=${natives_directory}", "-cp", "${classpath}"
    ]
  },
  "assetIndex": {"id": "1.16", "sha1": "f8e11ca03b475dd655755b945334c7a0ac2c3b43", "size": 295421,
                 "totalSize": 330604420, "url": "https://meta.example/v1/packages/f8e1/1.16.json"},
  "assets": "1.16",
  "complianceLevel": 1,
  "downloads": {
    "server": {"sha1": "1b557e7b033b583cd9f66746b7a9ab1ec1673ced", "size": 37962360,
               "url": "https://objects.example/1b55/server.jar"},
    "client": {"sha1": "37fd3c903861eeff3bc24b71eed48f828b5269c8", "size": 17547153,
               "url": "https://objects.example/37fd/client.jar"}
  },
  "id": "1.16.5",
  "javaVersion": {"component": "jre-legacy", "majorVersion": 8},
  "libraries": [
    {"downloads": {"artifact": {"path": "com/mojang/patchy/1.3.9/patchy-1.3.9.jar",
                                "sha1": "eb8bb7b66fa0e2152b1b40b3856e82f7619439ee", "size": 4439,
                                "url": "https://libs.example/com/mojang/patchy/1.3.9/patchy-1.3.9.jar"}},
     "name": "com.mojang:patchy:1.3.9"},
    {"downloads": {
       "artifact": {"path": "org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2.jar",
                    "sha1": "8ad6294407e15780b43e84929c40e4c5e997972e", "size": 321900,
                    "url": "https://libs.example/org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2.jar"},
       "classifiers": {
         "natives-windows": {"path": "org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2-natives-windows.jar",
                             "sha1": "05359f3aa50d36352815fc662ea73e1c00d22170", "size": 279593,
                             "url": "https://libs.example/org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2-natives-windows.jar"},
         "natives-linux": {"path": "org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2-natives-linux.jar",
                           "sha1": "ae7976827ca2a3741f6b9a843a89bacd637af350", "size": 124776,
                           "url": "https://libs.example/org/lwjgl/lwjgl/3.2.2/lwjgl-3.2.2-natives-linux.jar"}
       }},
     "name": "org.lwjgl:lwjgl:3.2.2",
     "natives": {"osx": "natives-macos", "linux": "natives-linux", "windows": "natives-windows"},
     "extract": {"exclude": ["META-INF/"]}},
    {"name": "tv.twitch:twitch-platform:5.16",
     "rules": [{"action": "allow"}, {"action": "disallow", "os": {"name": "linux"}}],
     "downloads": {"artifact": {"path": "tv/twitch/twitch-platform/5.16/twitch-platform-5.16.jar",
                                "sha1": "a0f4b3b3d7d3a6a18e2e0e5c5fdb9d1a4a5e2c01", "size": 20210,
                                "url": "https://libs.example/tv/twitch/twitch-platform/5.16/twitch-platform-5.16.jar"}}}
  ],
  "logging": {"client": {"argument": "-Dlog4j.configurationFile=${path}",
                         "file": {"id": "client-1.12.xml", "sha1": "bd65e7d2e3c237be76cfbef4c2405033d7f91521",
                                  "size": 888, "url": "https://objects.example/bd65/client-1.12.xml"},
                         "type": "log4j2-xml"}},
  "mainClass": "net.minecraft.client.main.Main",
  "minimumLauncherVersion": 21,
  "releaseTime": "2021-01-14T16:05:32+00:00",
  "time": "2021-01-14T16:05:32+00:00",
  "type": "release"
})";

// One argument string, natives picked per system, no Java version.
inline constexpr const char* old_version = R"({
  "id": "1.7.10",
  "assets": "1.7.10",
  "assetIndex": {"id": "1.7.10", "sha1": "1863782e33ce7b584fc45b037325a1964e095d3e", "size": 72996,
                 "totalSize": 112396854, "url": "https://meta.example/v1/packages/1863/1.7.10.json"},
  "minecraftArguments": "--username ${auth_player_name} --version ${version_name} --gameDir ${game_directory} --assetsDir ${assets_root} --assetIndex ${assets_index_name} --uuid ${auth_uuid} --accessToken ${auth_access_token} --userProperties ${user_properties} --userType ${user_type}",
  "mainClass": "net.minecraft.client.main.Main",
  "libraries": [
    {"name": "net.sf.jopt-simple:jopt-simple:4.5",
     "downloads": {"artifact": {"path": "net/sf/jopt-simple/jopt-simple/4.5/jopt-simple-4.5.jar",
                                "sha1": "0f7ea5ba9a9c6d3bbc0b2ae0ea9c4a1c1a2e6e47", "size": 62477,
                                "url": "https://libs.example/net/sf/jopt-simple/jopt-simple/4.5/jopt-simple-4.5.jar"}}},
    {"name": "org.lwjgl.lwjgl:lwjgl-platform:2.9.1",
     "natives": {"linux": "natives-linux", "windows": "natives-windows", "osx": "natives-osx"},
     "rules": [{"action": "allow"}, {"action": "disallow", "os": {"name": "osx"}}],
     "extract": {"exclude": ["META-INF/"]},
     "downloads": {"classifiers": {
       "natives-linux": {"path": "org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1-natives-linux.jar",
                         "sha1": "aa9aae879af8eb378e22cfc64e0c6b0b3b8a3a4f", "size": 578680,
                         "url": "https://libs.example/org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1-natives-linux.jar"},
       "natives-windows": {"path": "org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1-natives-windows.jar",
                           "sha1": "4b2a6e2ba0e2d3c4c2f8d6b1a3b1a8d7c2e6f3a9", "size": 609967,
                           "url": "https://libs.example/org/lwjgl/lwjgl/lwjgl-platform/2.9.1/lwjgl-platform-2.9.1-natives-windows.jar"}
     }}}
  ],
  "releaseTime": "2014-05-14T17:29:23+00:00",
  "time": "2014-05-14T17:29:23+00:00",
  "type": "release",
  "minimumLauncherVersion": 13
})";

// A loader profile: libraries known only by coordinate and repository, one
// extra JVM argument, a main class of its own.
inline constexpr const char* loader_child = R"({
  "id": "fabric-loader-0.15.11-1.16.5",
  "inheritsFrom": "1.16.5",
  "releaseTime": "2024-05-21T20:05:44+0000",
  "time": "2024-05-21T20:05:44+0000",
  "type": "release",
  "mainClass": "net.fabricmc.loader.impl.launch.knot.KnotClient",
  "arguments": {"game": [], "jvm": ["-DFabricMcEmu= net.minecraft.client.main.Main "]},
  "libraries": [
    {"name": "org.ow2.asm:asm:9.6", "url": "https://maven.example/",
     "md5": "6f8bccf756f170d4185bb24c8c2d2020",
     "sha1": "aa205cf0a06dbd8e04ece91c0b37c3f5d567546a", "size": 123598},
    {"name": "net.fabricmc:intermediary:1.16.5", "url": "https://maven.example/"},
    {"name": "net.fabricmc:fabric-loader:0.15.11", "url": "https://maven.example/"}
  ]
})";

}  // namespace wrenfold::model::fixtures
