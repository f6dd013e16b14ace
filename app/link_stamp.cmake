# Run just before ss is linked: writes the source of the version block's PrivateBuild
# line with the time of this link, so the stamp is that of the build that made ss.
string(TIMESTAMP stamp "%d%m%Y_%H%M")
file(WRITE "${OUT}"
  "// Generated just before ss is linked.\n"
  "extern \"C\" const char ss_link_stamp_block[] = \"PrivateBuild=${PREFIX}${stamp}\\n\";\n")
