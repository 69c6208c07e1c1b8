# Who makes Tagprobe and where it lives: the one place the packages (Maintainer,
# Homepage), Debian's copyright and changelog and the AppStream metainfo take it from.
# The domain is the project's own reserved name (.example), so that no address here
# belongs to anyone else; a release from a real site changes these lines only.
set(TAGPROBE_VENDOR "Varendal")
set(TAGPROBE_HOMEPAGE "https://tagprobe.varendal.example/")
set(TAGPROBE_MAINTAINER "Tagprobe developers <tagprobe@varendal.example>")
set(TAGPROBE_COPYRIGHT_HOLDER "The Tagprobe developers")
# AppStream component id: the reverse of the homepage's domain, then the program.
set(TAGPROBE_APPSTREAM_ID "example.varendal.tagprobe")
