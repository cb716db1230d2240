// Mail view. For now it only draws its empty root; the tabs come with the mail view itself.
'use strict';

function initMailView() {
  document.getElementById('mailRoot').replaceChildren();
}
