# manual-text.cmake - a manual page as plain text with Windows line ends, for the Windows package.
# Usage: cmake -DGROFF=groff -DPAGE=page.1 -DTEXT=page.txt -DVERSION=1.2 -P manual-text.cmake
#
# groff renders the page in UTF-8 without bold, underlines or colours; the version goes into
# the title line as the Linux build's pages carry it.
file(READ ${PAGE} page_text)
string(REGEX REPLACE "(\n?\\.TH [^\n]*\"urltrawl)\"" "\\1 ${VERSION}\"" page_text "${page_text}")
get_filename_component(folder ${TEXT} DIRECTORY)
file(MAKE_DIRECTORY ${folder})
file(WRITE ${TEXT}.page "${page_text}")
execute_process(COMMAND ${GROFF} -ww -man -Tutf8 -P-cbou ${TEXT}.page
                OUTPUT_VARIABLE rendered RESULT_VARIABLE status)
file(REMOVE ${TEXT}.page)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "groff could not render ${PAGE}")
endif()
string(REPLACE "\n" "\r\n" rendered "${rendered}")
file(WRITE ${TEXT} "${rendered}")
