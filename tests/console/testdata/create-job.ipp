# A Create-Job that never gets its document: the job stays held.
{
  NAME "Create-Job without its document"
  OPERATION Create-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name local-admin
  ATTR name job-name "awaiting.pdf"
  STATUS successful-ok
}
